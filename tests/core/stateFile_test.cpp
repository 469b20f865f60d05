/*
 * Exercises how a configuration is kept across restarts, from the bytes up to the daemon's start.
 * The StateFormat tests pin the text that encode writes and the reason decode gives for each kind
 * of bad input. The StateFile tests then work on real directories: keep writes the file, load
 * takes it up or says why not, and claim holds the directory for one owner. The last tests join
 * this to a DataContext through takeUpAndKeep, which loads what is kept and has later
 * configurations written. Problems are compared as whole texts where they do not depend on the
 * system.
 */
#include "core/stateFile.h"
#include "service/configure.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/dataContext.h"
#include "core/stateFormat.h"
#include "sensor/protocol.h"

namespace {

// A directory of the test's own, removed with what is in it.
class TempDir {
public:
    TempDir() {
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/halvorn-state-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Binary mode and a whole-buffer copy keep each byte as it is, for exact comparison with encode's
// output. A file that cannot be opened reads as "".
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // and the next line of a test can already load it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// What a failed step says, "" when it did not fail.
std::string said(const Done& done) { return done ? "" : done.error().text; }
std::string problemOf(const Result<Configuration>& taken) { return taken ? "" : taken.error().text; }

// The port name is given without /dev/, and StateFile hands it back in that same form; the
// directory is put in front only once the configuration is applied to a DataContext.
const Configuration kUsual{0, "192.168.1.10", "serial/by-id/usb-FTDI_FT232R_USB_UART_A10K-if00-port0"};

TEST(StateFormat, Crc32IsTheStandardOne) {
    EXPECT_EQ(stateFormat::crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(stateFormat::crc32(""), 0u);
}

// The values are the hard ones for a line-based text: a line break and a carriage return inside
// the host, a byte above 127, empty names, both ends of int and a port name of exactly
// kMaxValueBytes. They survive because a length stands before each name, so its end is not
// searched for.
TEST(StateFormat, ReadsBackEveryConfigurationExactly) {
    const Configuration cases[] = {
        kUsual,
        {-2147483647 - 1, "", ""},
        {2147483647, "h\nost\r with\0 bytes" + std::string(1, '\xff'), std::string(stateFormat::kMaxValueBytes, 'p')},
        {42, "controller", "ttyS1"},
    };
    for (const Configuration& configuration : cases) {
        const auto bytes = stateFormat::encode(configuration);
        ASSERT_TRUE(bytes);
        const Result<Configuration> decoded = stateFormat::decode(*bytes);
        ASSERT_TRUE(decoded) << problemOf(decoded);
        EXPECT_EQ(decoded.value(), configuration);
    }
}

TEST(StateFormat, IsPlainTextWithTheVersionFirstAndTheChecksumLast) {
    const std::string bytes = *stateFormat::encode({0, "192.168.1.10", "ttyUSB0"});
    EXPECT_EQ(bytes,
              "halvornd configuration 1\n"
              "type_code 0\n"
              "controller_host 12 192.168.1.10\n"
              "port_name 7 ttyUSB0\n"
              "crc32 5599b1f5\n");
}

// One byte over the limit in either name gives no encoding at all, rather than a shortened name.
// Exactly kMaxValueBytes is still accepted, as the round trip above shows.
TEST(StateFormat, ValuesLongerThanAnyNameAreNotKept) {
    EXPECT_FALSE(stateFormat::encode({0, std::string(stateFormat::kMaxValueBytes + 1, 'h'), "ttyS0"}));
    EXPECT_FALSE(stateFormat::encode({0, "h", std::string(stateFormat::kMaxValueBytes + 1, 'p')}));
}

// The lengths run from 0 to one byte short of the whole, so a file that lacks nothing but its last
// line break counts as truncated too.
TEST(StateFormat, EveryCutIsTakenForTruncated) {
    const std::string bytes = *stateFormat::encode(kUsual);
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const Result<Configuration> decoded = stateFormat::decode(std::string_view(bytes).substr(0, length));
        EXPECT_FALSE(decoded) << length;
        EXPECT_EQ(problemOf(decoded), "it is truncated") << length;
    }
}

TEST(StateFormat, NoChangedByteIsEverTakenUp) {
    const std::string bytes = *stateFormat::encode({3, "10.0.0.2", "ttyUSB1"});
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // Each mask flips one bit, so the changed byte is sure to differ from the old one. Which
        // problem is named depends on the byte that was hit, so the test asks only that there is
        // one.
        for (const unsigned char mask : {0x01, 0x10, 0x80}) {
            std::string changed = bytes;
            changed[at] = static_cast<char>(changed[at] ^ mask);
            const Result<Configuration> decoded = stateFormat::decode(changed);
            EXPECT_FALSE(decoded) << at << " " << int(mask);
            EXPECT_FALSE(problemOf(decoded).empty());
        }
    }
}

TEST(StateFormat, EachProblemIsNamed) {
    const std::string good = *stateFormat::encode({3, "10.0.0.2", "ttyUSB1"});
    std::string otherChecksum = good;
    // The last byte is the line break, so size() - 2 is the final digit of the checksum. Swapping
    // it between 0 and 1 leaves a valid digit with another value, and the form stays good.
    otherChecksum[otherChecksum.size() - 2] = otherChecksum[otherChecksum.size() - 2] == '0' ? '1' : '0';
    std::string otherHost = good;
    otherHost[otherHost.find("10.0.0.2")] = '2';
    // Some rows fix the order of the checks. Format 2 is refused before the unknown line after it
    // is looked at. A length of 5000 is out of range even though the bytes also run out, so the
    // number is judged before the name is read. With "3 abcd" the name ends after "abc", and the
    // "d" stands where a line break must be.
    const std::pair<std::string, std::string> cases[] = {
        {"", "it is truncated"},
        {"[Unit]\nDescription=x\n", "it is not a kept configuration of halvornd"},
        {"halvornd configuration 2\nwhatever\n", "it is in format 2, which this version does not read"},
        {"halvornd configuration 01\n", "it is not in the expected form"},
        {good + "x", "it goes on after its end"},
        {good + good, "it goes on after its end"},
        {otherChecksum, "its checksum does not match"},
        {otherHost, "its checksum does not match"},
        {"halvornd configuration 1\ntype_code 99999999999\n", "it holds a number out of range"},
        {"halvornd configuration 1\ntype_code -0\n", "it is not in the expected form"},
        {"halvornd configuration 1\ntype_code 1\ncontroller_host 5000 x", "it holds a number out of range"},
        {"halvornd configuration 1\ntype_code 1\ncontroller_host 3 abcd\n", "it is not in the expected form"},
    };
    for (const auto& [bytes, problem] : cases) {
        const Result<Configuration> decoded = stateFormat::decode(bytes);
        EXPECT_FALSE(decoded) << bytes;
        EXPECT_EQ(problemOf(decoded), problem) << bytes;
    }
}

TEST(StateFile, KeepsAndTakesUpWithNothingLeftBeside) {
    TempDir dir;
    StateFile file(dir.path());
    EXPECT_EQ(file.path(), dir.file("configuration"));
    EXPECT_EQ(problemOf(file.load().configuration), "no configuration is kept in " + file.path() + " yet");

    EXPECT_EQ(said(file.keep({1, "a", "ttyS0"})), "");
    EXPECT_EQ(said(file.keep(kUsual)), "");  // replaces the first
    // A second StateFile reads it back, so nothing can come from the first one's memory. The slash
    // at the end of the directory must make no difference.
    const StateFile::Loaded loaded = StateFile(dir.path() + "/").load();
    ASSERT_TRUE(loaded.configuration) << problemOf(loaded.configuration);
    EXPECT_EQ(loaded.configuration.value(), kUsual);
    EXPECT_EQ(readFile(file.path()), *stateFormat::encode(kUsual));
    EXPECT_NE(::access(dir.file("configuration.new").c_str(), F_OK), 0);
}

TEST(StateFile, ABadFileIsNotTakenUpAndSaysWhy) {
    const std::string whole = *stateFormat::encode(kUsual);
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        std::string problem;
    };
    // Each row puts something else in the file's place before load() runs. Nobody writes to the
    // fifo, so a load that waited for a writer would hang the test. The link is refused for being
    // a link, whatever it points to: the expected text is the system's ELOOP message.
    const Case cases[] = {
        {"truncated", [&](const std::string& p) { writeFile(p, whole.substr(0, whole.size() / 2)); },
         "is not taken up: it is truncated"},
        {"empty", [](const std::string& p) { writeFile(p, ""); }, "is not taken up: it is truncated"},
        {"corrupt", [&](const std::string& p) { std::string b = whole; b[b.find("192.168")] = '2'; writeFile(p, b); },
         "is not taken up: its checksum does not match"},
        {"far too large", [](const std::string& p) { writeFile(p, std::string(stateFormat::kMaxFileBytes + 1, 'x')); },
         "is not taken up: it is far too large"},
        {"a directory", [](const std::string& p) { ::mkdir(p.c_str(), 0755); }, "is not a regular file"},
        {"a fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, "is not a regular file"},
        {"a link", [](const std::string& p) { (void)::symlink("/etc/hostname", p.c_str()); },
         "cannot be read (Too many levels of symbolic links)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        StateFile file(dir.path());
        c.make(file.path());
        const StateFile::Loaded loaded = file.load();
        EXPECT_FALSE(loaded.configuration);
        EXPECT_EQ(problemOf(loaded.configuration), "the kept configuration " + file.path() + " " + c.problem);
    }
}

TEST(StateFile, ADirectoryItCannotWriteTakesUpNothingAndKeepsNothing) {
    TempDir dir;
    writeFile(dir.file("plain"), "");
    // One directory does not exist and the other is a plain file. The system's reason in the
    // parentheses differs between them, so only the text around it is compared. Nothing was kept
    // before, so the message ends without a word on the next start.
    for (const std::string& where : {dir.file("missing"), dir.file("plain")}) {
        SCOPED_TRACE(where);
        StateFile file(where);
        const StateFile::Loaded loaded = file.load();
        EXPECT_FALSE(loaded.configuration);
        EXPECT_TRUE(problemOf(loaded.configuration).starts_with("the state directory " + where + " cannot be written (")) << problemOf(loaded.configuration);
        const std::string kept = said(file.keep(kUsual));
        EXPECT_TRUE(kept.starts_with("the configuration is not kept: cannot create " + where + "/configuration.new (")) << kept;
        EXPECT_TRUE(kept.ends_with("; it lasts until the daemon stops")) << kept;
    }
}

TEST(StateFile, AConfigurationThatCannotBeKeptLeavesTheKeptOneWhole) {
    const Configuration old{1, "old", "ttyS0"};
    const struct {
        const char* what;
        Configuration configuration;
        std::function<void(const TempDir&)> hinder;
        std::string failure;
    } cases[] = {
        {"too long", {1, std::string(stateFormat::kMaxValueBytes + 1, 'h'), "ttyS0"}, [](const TempDir&) {},
         "a name in it is too long to keep"},
        // As on a full disk: the new file cannot be made.
        {"no room for the new file", {2, "new", "ttyS1"},
         [](const TempDir& dir) { ::mkdir(dir.file("configuration.new").c_str(), 0755); },
         "cannot create CONFIGURATION.new (Is a directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        StateFile file(dir.path());
        ASSERT_EQ(said(file.keep(old)), "");
        c.hinder(dir);
        std::string failure = c.failure;
        // The directory's name is known only at run time, so the table holds a placeholder. 13 is
        // the length of "CONFIGURATION", and "CONFIGURATION.new" turns into file.path() + ".new".
        if (const auto at = failure.find("CONFIGURATION"); at != std::string::npos) {
            failure.replace(at, 13, file.path());
        }
        EXPECT_EQ(said(file.keep(c.configuration)), "the configuration is not kept: " + failure +
                                                  "; it lasts until the daemon stops, and the next start takes up "
                                                  "the one kept before");
        EXPECT_EQ(readFile(file.path()), *stateFormat::encode(old));
    }
}

TEST(StateFile, TheConfigurationKeptAlreadyIsNotWrittenAgain) {
    TempDir dir;
    StateFile file(dir.path());
    ASSERT_EQ(said(file.keep(kUsual)), "");
    struct stat before {};
    ASSERT_EQ(::stat(file.path().c_str(), &before), 0);
    // Any write would have to make the new file first, which cannot be made now.
    ASSERT_EQ(::mkdir(dir.file("configuration.new").c_str(), 0755), 0);
    // With a directory in the way of configuration.new, a single attempt to write would fail and
    // be reported. A hundred silent successes show that keep() found the same configuration in
    // place.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(said(file.keep(kUsual)), "");
    }
    struct stat after {};
    ASSERT_EQ(::stat(file.path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // A file changed by hand since is written again.
    ASSERT_EQ(::rmdir(dir.file("configuration.new").c_str()), 0);
    // This goes past the StateFile, so keep() has to look at the file itself: comparing with what
    // it last kept would leave the changed text standing.
    writeFile(file.path(), "changed by hand\n");
    EXPECT_EQ(said(file.keep(kUsual)), "");
    EXPECT_EQ(readFile(file.path()), *stateFormat::encode(kUsual));
}

TEST(StateFile, OneProcessAtATimeHasTheDirectory) {
    TempDir dir;
    auto first = std::make_unique<StateFile>(dir.path());
    EXPECT_EQ(said(first->claim()), "");
    EXPECT_EQ(said(first->claim()), "") << "claimed already";
    {
        // Both owners live in one process here, so a lock that belongs to the process as a whole,
        // as classic fcntl() record locks do, would let the second claim through.
        StateFile second(dir.path() + "/");
        EXPECT_EQ(said(second.claim()), "the state directory " + dir.path() +
                                      "/ is in use by another halvornd; two would write over each other's "
                                      "configuration, so this one does not start");
        DataContext context;
        // False is the answer for a directory in use, and the context stays untouched. A directory
        // with nothing kept gives true, as the last test shows, so a caller can tell the two
        // apart.
        EXPECT_FALSE(takeUpAndKeep(context, second));
        EXPECT_FALSE(context.isConfigured());
    }
    // The claim lasts as long as the object: destroying it frees the directory for the third.
    first.reset();  // the first one ends
    StateFile third(dir.path());
    EXPECT_EQ(said(third.claim()), "");
    // A directory that is not there is for load() to report.
    EXPECT_EQ(said(StateFile(dir.file("missing")).claim()), "");
}

// Follows one configuration through a start: type 5 selects the protocol, the host is taken as it
// is, and "ttyUSB3" becomes "/dev/ttyUSB3". applyConfiguration is later given only the context,
// yet the file changes, so takeUpAndKeep has tied the two together. The file is declared first and
// so outlives the context.
TEST(StateFile, TakenUpAsAFrontEndWouldSetIt) {
    TempDir dir;
    StateFile file(dir.path());
    ASSERT_EQ(said(file.keep({5, "10.1.2.3", "ttyUSB3"})), "");

    DataContext context;
    EXPECT_TRUE(takeUpAndKeep(context, file));
    EXPECT_TRUE(context.isConfigured());
    EXPECT_EQ(context.getProtocol(), protocolForType(5));
    EXPECT_EQ(context.getRtsiHost(), "10.1.2.3");
    EXPECT_EQ(context.getPortName(), "/dev/ttyUSB3");
    EXPECT_EQ(context.getConfigurationSource(), ConfigurationSource::stateFile);

    // From then on a front end's configuration is kept.
    applyConfiguration(context, {7, "h", "ttyACM0"}, ConfigurationSource::frontEnd);
    EXPECT_EQ(context.getConfigurationSource(), ConfigurationSource::frontEnd);
    EXPECT_EQ(file.load().configuration.value(), (Configuration{7, "h", "ttyACM0"}));
}

// An empty directory is no failure: the start goes on, and generation 0 with source none shows
// that no configuration was applied.
TEST(StateFile, NothingKeptMeansUnconfigured) {
    TempDir dir;
    StateFile file(dir.path());
    DataContext context;
    EXPECT_TRUE(takeUpAndKeep(context, file));
    EXPECT_FALSE(context.isConfigured());
    EXPECT_EQ(context.getConfigurationSource(), ConfigurationSource::none);
    EXPECT_EQ(context.configurationGeneration(), 0u);
}

}  // namespace
