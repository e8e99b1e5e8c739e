// What the fuzz targets share: the plug-in's code linked into the target and
// driven through its six entry points by the reference host, and the way
// they read their input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin_host.h"
#include "session_check.h"

namespace fuzz_support {

// The plug-in linked into this program, with its inspector (one per process).
iminsp_host::PluginHost& LinkedPlugin();

// Ends the program with a message when ok is false.
void Require(bool ok, const char* what);
// Ends the program with a message and the first difference when the bytes
// differ.
void RequireSame(const std::string& expected, const std::string& actual, const char* what);

// Reads fuzz input in records: one byte, whose top bit picks the direction
// and whose other bits give the length less one, then that many bytes.
std::vector<session_check::SChunk> ReadChunks(const uint8_t* data, size_t size);

}  // namespace fuzz_support
