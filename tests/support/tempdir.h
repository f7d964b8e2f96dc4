// A scratch directory for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#ifdef _WIN32
#include <random>
#else
#include <unistd.h>
#endif
#include <vector>

#include "support/catwriter.h"

namespace testcat {

class ttempdir {
  public:
    ttempdir() {
#ifdef _WIN32
        // No mkdtemp on Windows: a random name, made only where none is.
        static std::mt19937_64 pick{std::random_device{}()};
        for (int tries = 0;; ++tries) {
            const std::filesystem::path t = std::filesystem::temp_directory_path() /
                                            ("qxtest-" + std::to_string(pick() % 1000000000));
            std::error_code ec;
            if (std::filesystem::create_directory(t, ec)) {
                dir = t.string();
                return;
            }
            if (tries > 100)
                std::abort();
        }
#else
        std::string t = (std::filesystem::temp_directory_path() / "qxtest-XXXXXX").string();
        if (!::mkdtemp(t.data()))
            std::abort();
        dir = t;
#endif
    }
    ~ttempdir() {
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(dir, ec);
    }
    std::string path(const std::string& name) const {
        return dir + "/" + name;
    }
    std::string dir;
};

// Every name in a directory with its bytes (directories and others as "<kind>").
inline std::map<std::string, bytes> snapshot(const std::string& dir) {
    std::map<std::string, bytes> m;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (e.is_symlink() || !e.is_regular_file())
            m[name] = bytes{'<', 'x', '>'};
        else
            m[name] = load(e.path().string());
    }
    return m;
}

// The names of the file layer's test hooks that a built program holds (none
// in a program built right), and whether it has symbols to look at all.
struct thooks {
    std::vector<std::string> found;
    bool symbols = false;
};
inline thooks hooksin(const std::string& program) {
    const bytes b = load(program);
    const std::string image(b.begin(), b.end());
    thooks h;
    for (const char* hook : {"failat", "failall", "failnext", "killat"})
        if (image.find(hook) != std::string::npos)
            h.found.push_back(hook);
    h.symbols = image.find("convertinplace") != std::string::npos;
    return h;
}

// Changes into a directory for the life of the object.
class tcwd {
  public:
    explicit tcwd(const std::string& d) : old(std::filesystem::current_path()) {
        std::filesystem::current_path(d);
    }
    ~tcwd() {
        std::error_code ec;
        std::filesystem::current_path(old, ec);
    }

  private:
    std::filesystem::path old;
};

} // namespace testcat
