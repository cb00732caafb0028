#include "tools/orvtool/contents.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/orvtool/output.h"

namespace orv::tool {

Bytes ReadInput(const std::string& path) {
    Bytes data;
    if (path == "-") {
        uint8_t chunk[4096];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0)
            data.insert(data.end(), chunk, chunk + n);
        if (std::ferror(stdin)) throw Failure("cannot read standard input");
        return data;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot open " + path + ": " + std::strerror(errno));
    data.assign(std::istreambuf_iterator<char>(in), {});
    return data;
}

void WriteOutput(const std::string& path, ByteView data) {
    if (path == "-") {
        if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size())
            throw Failure("cannot write to standard output");
        std::fflush(stdout);
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw Failure("cannot write " + path + ": " + std::strerror(errno));
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) throw Failure("cannot write " + path);
}

}  // namespace orv::tool
