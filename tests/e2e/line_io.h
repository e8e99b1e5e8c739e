// Events and commands of the small test clients: one a line, fields
// separated by tabs (a tab or line break inside a field becomes a space).
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace line_client {

inline void Emit(const std::vector<std::string>& fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += '\t';
        for (char c : fields[i])
            line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

inline std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

}  // namespace line_client
