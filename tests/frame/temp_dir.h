// A fresh directory under the system's temporary area, removed with its contents at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace orv::test {

class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string, and path_ is taken only after the call has put the real name there.
        std::string pattern = (std::filesystem::temp_directory_path() / "orv-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        // The overload with an error code reports a failed removal there instead of throwing,
        // which matters because an exception leaving a destructor ends the program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would name the same directory, and the first of the two to be destroyed would remove
    // it under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path Write(
        const std::string& name, const std::string& text,
        std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                       std::filesystem::perms::owner_write) {
        auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << text;
        std::filesystem::permissions(file, perms);
#if defined(_WIN32)
        // Windows checks the access list, not the mode, of a settings file that holds keys.
        constexpr auto kOthers =
            std::filesystem::perms::group_all | std::filesystem::perms::others_all;
        if ((perms & kOthers) == std::filesystem::perms::none) OrvCompatOwnerOnly(file);
#endif
        return file;
    }

  private:
    std::filesystem::path path_;
};

inline std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The empty braces make the end-of-stream iterator. A file that cannot be opened yields an
    // empty string, not an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orv::test
