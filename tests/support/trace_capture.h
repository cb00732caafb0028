// Records the library's traces while it lives, into a file of its own, and hands their text
// back; tracing is off again however the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "frame/temp_dir.h"
#include "frame/trace.h"

namespace orv::test {

class TraceCapture {
  public:
    TraceCapture() : file_(dir_.path() / "trace.log") {
        ::setenv("ORV_TRACE_FILE", file_.c_str(), 1);
        trace::Reopen();
    }
    ~TraceCapture() { Stop(); }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Ends the recording (once) and returns everything written.
    std::string Stop() {
        if (!stopped_) {
            ::unsetenv("ORV_TRACE_FILE");
            trace::Reopen();
            stopped_ = true;
        }
        return ReadAll(file_);
    }

    // The lines written so far, without their process-id prefix.
    std::vector<std::string> Lines() const {
        std::istringstream in(ReadAll(file_));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            const size_t cut = line.find("] ");
            lines.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
        }
        return lines;
    }

  private:
    TempDir dir_;
    std::filesystem::path file_;
    bool stopped_ = false;
};

}  // namespace orv::test
