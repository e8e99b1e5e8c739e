// A parsed document beside the bytes its tree points into.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "xml/xml.h"

struct ParsedXml {
    std::string bytes;
    iminsp::CXmlDocument document;
    bool ok;
    explicit ParsedXml(std::string xml)
        : bytes(std::move(xml)),
          ok(document.Parse(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())))
    {
    }
};
