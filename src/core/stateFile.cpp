#include "core/stateFile.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

StateFile::~StateFile() {
    if (lockFd_ >= 0) {
        ::close(lockFd_);  // gives the directory up
    }
}

Done StateFile::claim() {
    if (lockFd_ >= 0) {
        return {};
    }
    // A lock on the directory itself: it needs no file of its own, so it works on a directory
    // it cannot write as well, and it goes with the process however that ends.
    const int fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return Failure{"the state directory " + console::escaped(directory_) +
                           " is in use by another halvornd; two would write over each other's configuration, so "
                           "this one does not start"};
        }
        return {};  // a file system without locks: as before there were any
    }
    lockFd_ = fd;
    return {};
}

Done StateFile::probeWritable(int& error) const {
    const int fd = ::open(newPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = errno;
        return Failure{errorText()};
    }
    ::close(fd);
    ::unlink(newPath_.c_str());
    error = 0;
    return {};
}

StateFile::Read StateFile::readKept() const {
    const std::string where = "the kept configuration " + console::escaped(path_);
    // Non-blocking, so that a fifo put in its place cannot hold the start-up.
    Descriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return {std::nullopt, ""};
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
    return {std::move(bytes), ""};
}

StateFile::Loaded StateFile::load() {
    std::lock_guard lock(mutex_);
    std::string warning;
    int error = 0;
    const Done writable = probeWritable(error);
    if (!writable && error != ENOSPC && error != EDQUOT) {
        return {Failure{"the state directory " + console::escaped(directory_) + " cannot be written (" +
                        writable.error().text +
                        "): no configuration is taken up, and a front end's lasts until the daemon stops"},
                ""};
    }
    // Full: what is kept is still the newest there is, and it is taken up; only a new one
    // cannot be kept until there is room.
    struct statvfs space {};
    if (!writable || (::statvfs(directory_.c_str(), &space) == 0 && space.f_bavail == 0)) {
        warning = "the state directory " + console::escaped(directory_) +
                  " is full: a new configuration is not kept until there is room";
    }
    Read read = readKept();
    if (!read.bytes) {
        return {Failure{read.problem.empty() ? "no configuration is kept in " + console::escaped(path_) + " yet"
                                             : read.problem},
                warning};
    }
    Result<Configuration> decoded = stateFormat::decode(*read.bytes);
    if (!decoded) {
        return {Failure{"the kept configuration " + console::escaped(path_) + " is not taken up: " +
                        decoded.error().text},
                warning};
    }
    return {std::move(decoded), warning};
}

Done StateFile::keep(const Configuration& configuration) {
    std::lock_guard lock(mutex_);
    std::string failure;
    const std::optional<std::string> bytes = stateFormat::encode(configuration);
    if (!bytes) {
        failure = "a name in it is too long to keep";
    } else if (readKept().bytes == bytes) {
        // Kept already: a front end that sends the same configuration again and again costs
        // no write, no flush and no wear of the flash.
        return {};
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
        // Only the new file goes: the kept one stays whole, since a file half written or
        // removed would leave the next start with no configuration at all.
        ::unlink(newPath_.c_str());
        const bool olderKept = ::access(path_.c_str(), F_OK) == 0;
        return Failure{"the configuration is not kept: " + failure + "; it lasts until the daemon stops" +
                       (olderKept ? ", and the next start takes up the one kept before" : "")};
    }
    // The rename is on the disk only once the directory is.
    Descriptor directory(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0) {
        return Failure{"the configuration is in " + console::escaped(path_) + " but may not survive a power cut: " +
                       "the state directory cannot be flushed (" + errorText() + ")"};
    }
    return {};
}
