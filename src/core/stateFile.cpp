#include "core/stateFile.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/dataContext.h"
#include "core/stateFormat.h"
#include "log/console.h"

namespace {

const char* const kFileName = "configuration";
const char* const kNewFileName = "configuration.new";

std::string errorText() { return std::strerror(errno); }

// Closes a descriptor on every path out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, for the result a file system may report only there.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

std::string joined(const std::string& directory, const char* name) {
    return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
}

}  // namespace

StateFile::StateFile(std::string directory)
    : directory_(std::move(directory)), path_(joined(directory_, kFileName)), newPath_(joined(directory_, kNewFileName)) {}

std::string StateFile::probeWritable() const {
    const int fd = ::open(newPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return errorText();
    }
    ::close(fd);
    ::unlink(newPath_.c_str());
    return "";
}

StateFile::Loaded StateFile::load() {
    std::lock_guard lock(mutex_);
    if (const std::string error = probeWritable(); !error.empty()) {
        return {std::nullopt, "the state directory " + console::escaped(directory_) + " cannot be written (" + error +
                                  "): no configuration is taken up, and a front end's lasts until the daemon stops"};
    }
    const std::string where = "the kept configuration " + console::escaped(path_);
    // Non-blocking, so that a fifo put in its place cannot hold the start-up.
    Descriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return {std::nullopt, "no configuration is kept in " + console::escaped(path_) + " yet"};
        }
        return {std::nullopt, where + " cannot be read (" + errorText() + ")"};
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return {std::nullopt, where + " cannot be read (" + errorText() + ")"};
    }
    if (!S_ISREG(info.st_mode)) {
        return {std::nullopt, where + " is not a regular file"};
    }
    if (static_cast<std::size_t>(info.st_size) > stateFormat::kMaxFileBytes) {
        return {std::nullopt, where + " is not taken up: it is far too large"};
    }
    std::string bytes(stateFormat::kMaxFileBytes + 1, '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + size, bytes.size() - size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return {std::nullopt, where + " cannot be read (" + errorText() + ")"};
        }
        if (got == 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    bytes.resize(size);
    stateFormat::Decoded decoded = stateFormat::decode(bytes);
    if (!decoded.configuration) {
        return {std::nullopt, where + " is not taken up: " + decoded.problem};
    }
    return {std::move(decoded.configuration), ""};
}

std::string StateFile::keep(const Configuration& configuration) {
    std::lock_guard lock(mutex_);
    std::string failure;
    const std::optional<std::string> bytes = stateFormat::encode(configuration);
    if (!bytes) {
        failure = "a name in it is too long to keep";
    } else {
        Descriptor file(::open(newPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (file.get() < 0) {
            failure = "cannot create " + console::escaped(newPath_) + " (" + errorText() + ")";
        } else if (!writeAll(file.get(), *bytes) || ::fsync(file.get()) != 0 || file.close() != 0) {
            failure = "cannot write " + console::escaped(newPath_) + " (" + errorText() + ")";
        } else if (::rename(newPath_.c_str(), path_.c_str()) != 0) {
            failure = "cannot rename it to " + console::escaped(path_) + " (" + errorText() + ")";
        }
    }
    if (!failure.empty()) {
        ::unlink(newPath_.c_str());
        const bool olderGone = ::unlink(path_.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR;
        return "the configuration is not kept: " + failure + "; it lasts until the daemon stops" +
               (olderGone ? "" : ", and the older one in " + console::escaped(path_) + " could not be removed");
    }
    // The rename is on the disk only once the directory is.
    Descriptor directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0) {
        return "the configuration is in " + console::escaped(path_) + " but may not survive a power cut: " +
               "the state directory cannot be flushed (" + errorText() + ")";
    }
    return "";
}
