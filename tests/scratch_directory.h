// A fresh directory per test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <random>

namespace quorvane::testing {

// Claims a new, uniquely named directory under the system's temporary path when constructed and
// deletes the whole tree when destroyed. Copying is disabled because two owners would each delete
// the same directory.
class scratch_directory {
public:
    scratch_directory() {
        static std::mt19937_64 random(std::random_device{}());
        for (;;) {
            path_ = std::filesystem::temp_directory_path() / ("quorvane-test-" + std::to_string(random() % 100000000));
            // create_directory returns false when the name already exists, so a collision draws
            // another number; other errors throw.
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~scratch_directory() {
        std::error_code ignored;
        // Restores the owner's access in case a test took it away, since remove_all could not
        // empty the directory without it. The error_code overloads keep the destructor from
        // throwing on filesystem errors.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

    void write(const std::string& name, const std::string& bytes) const {
        // The temporary stream closes at the end of the statement, so the bytes are flushed before
        // write returns.
        std::ofstream(path_ / name, std::ios::binary) << bytes;
    }
    std::string read(const std::string& name) const {
        // A file that cannot be opened reads as an empty string, just like an empty file.
        std::ifstream in(path_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Every regular file in the directory with its bytes.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> all;
        for (const auto& e : std::filesystem::directory_iterator(path_))
            if (e.is_regular_file()) all[e.path().filename().string()] = read(e.path().filename().string());
        return all;
    }

private:
    std::filesystem::path path_;
};

}  // namespace quorvane::testing
