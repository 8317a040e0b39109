// The live view (--live PATH) as Wireshark sees it: tshark lists the running bridge's interface
// through combridge-extcap, installed in an extcap folder of the test's own, and a capture on it,
// started while the bridge runs, shows what passes from then on with the same rows as the capture
// file of the same session; two readers at once; a reader whose FIFO is never read while sets
// flow at 1 000 a second loses blocks, told in its statistics, and the line loses none; a reader
// killed mid-stream, and a fifth reader, change nothing for the bridge. And the socket itself:
// its mode, its removal at the end, what it refuses to take the place of.
//
// tshark reads an extcap folder named in its environment only when it runs unprivileged: as
// root, the test runs it as nobody, in group 0, the bridge's group, which may open the socket
// (its mode is 0660) as the service's watchers do through theirs.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace e2e {
namespace {

// The fields of each row, "|" between them: what the capture tests read, enough to tell every
// packet from every other.
const char* const FIELDS[] = {
    "frame.interface_id", "combridge.direction", "udp.srcport", "udp.dstport", "udp.length", "combridge.kind",
    "combridge.op",       "combridge.target",    "combridge.param", "combridge.value", "combridge.byte",
    "combridge.verdict",  "_ws.col.Info",
};

std::vector<std::string> field_arguments()
{
    return tshark_field_arguments(FIELDS);
}

// The session every capture here sees: a set, a read and its reply, a wrong checksum, an alert,
// a printed byte, a typed set: 11 packets.
constexpr int SESSION_PACKETS = 11;

void run_session(Rig& rig)
{
    rig.controller->send(datagram({0x00, 0x00, 0x00, 0x64}));
    ASSERT_EQ(hex(rig.device->read(4, launch().patience)), hex({0x00, 0x00, 0x00, 0x64}));
    rig.read_round_trip();
    rig.controller->send({0xA5, 0x01});
    ASSERT_TRUE(rig.bridge->wait_for("Recieved wrong CRC", launch().patience)) << rig.bridge->output();
    rig.device->write({0x02});
    ASSERT_TRUE(rig.controller->receive(launch().patience));
    rig.device->write({0x07});
    ASSERT_TRUE(rig.bridge->wait_for(PRINTED_7, launch().patience)) << rig.bridge->output();
    rig.bridge->type("SLA 5\n");
    ASSERT_EQ(hex(rig.device->read(4, launch().patience)), hex({0x00, 0x00, 0x00, 0x05}));
}

// A program run beside the test, its output in files named after `scratch`: under timeout(1)
// when given a `bound`, so that not even a test that is killed leaves it running; as itself, its
// pid its own, when not. Waited for through a descriptor of its pid; ended by its pid at the
// latest when it goes.
class Background {
public:
    Background(const std::vector<std::string>& command, const std::string& scratch,
               std::optional<Millis> bound = std::nullopt)
        : out_path_(scratch + ".out"), err_path_(scratch + ".err")
    {
        std::vector<std::string> words;
        if (bound) {
            words = {"timeout", std::to_string(bound->count() / 1000)};
        }
        words.insert(words.end(), command.begin(), command.end());
        std::vector<char*> argv = rig::exec_arguments(words);
        const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = fork();
        if (pid_ == 0) {
            rig::exec_child(argv.data(), null_in, out, err);
        }
        close(null_in);
        close(out);
        close(err);
        if (pid_ > 0) {
            pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        }
    }
    ~Background()
    {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            int status = 0;
            (void)waitpid(pid_, &status, 0);
        }
        if (pidfd_ >= 0) {
            close(pidfd_);
        }
        unlink(out_path_.c_str());
        unlink(err_path_.c_str());
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }

    // The exit code, once it has ended within `bound`.
    std::optional<int> wait(Millis bound)
    {
        if (status_ || pid_ <= 0) {
            return status_;
        }
        pollfd ended{pidfd_, POLLIN, 0};
        if (pidfd_ < 0 || poll(&ended, 1, static_cast<int>(bound.count())) != 1) {
            return std::nullopt;
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) {
            status_ = rig::exit_code(status);
        }
        return status_;
    }

    std::string output() const { return read_text(out_path_); }
    std::string errors() const { return read_text(err_path_); }

private:
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
};

// A reader of the socket of the test's own: connected, and reading nothing unless told.
struct RawReader {
    explicit RawReader(const std::string& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawReader()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    RawReader(const RawReader&) = delete;
    RawReader& operator=(const RawReader&) = delete;
    // What arrives until the bridge closes its end, within `bound`.
    Bytes read_to_end(Millis bound) const
    {
        Bytes bytes;
        const auto until = std::chrono::steady_clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
                return bytes;
            }
            std::uint8_t chunk[65536];
            const ssize_t count = read(fd, chunk, sizeof chunk);
            if (count <= 0) {
                return bytes;
            }
            bytes.insert(bytes.end(), chunk, chunk + count);
        }
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = false;
};

std::string joined(pid_t pid)
{
    return "Live view: process " + std::to_string(pid) + " is watching";
}

std::uint32_t le32_at(const Bytes& data, std::size_t at)
{
    return static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
           static_cast<std::uint32_t>(data[at + 2]) << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}

std::uint64_t le64_at(const Bytes& data, std::size_t at)
{
    return static_cast<std::uint64_t>(le32_at(data, at)) | static_cast<std::uint64_t>(le32_at(data, at + 4)) << 32;
}

// What a pcapng stream holds, for the drop rule: its blocks by type, the packets by interface,
// and each statistics block's counts (isb_ifrecv, isb_ifdrop) by interface, in order.
struct StreamCounts {
    std::map<std::uint32_t, std::size_t> blocks;
    std::size_t packets[2] = {};
    struct Statistics {
        std::uint32_t interface = 0;
        std::uint64_t received = 0;
        std::uint64_t dropped = 0;
        bool has_dropped = false;
    };
    std::vector<Statistics> statistics;
    bool whole = true;  // every block's lengths agree and it ends on a block's end
};

StreamCounts count_stream(const Bytes& data)
{
    constexpr std::uint32_t PACKET_BLOCK = 6;
    constexpr std::uint32_t STATISTICS_BLOCK = 5;
    StreamCounts counts;
    std::size_t at = 0;
    while (at + 12 <= data.size()) {
        const std::uint32_t type = le32_at(data, at);
        const std::uint32_t total = le32_at(data, at + 4);
        if (total < 12 || total % 4 != 0 || at + total > data.size() || le32_at(data, at + total - 4) != total) {
            counts.whole = false;
            return counts;
        }
        ++counts.blocks[type];
        if (type == PACKET_BLOCK) {
            ++counts.packets[le32_at(data, at + 8) & 1U];
        } else if (type == STATISTICS_BLOCK) {
            StreamCounts::Statistics statistics;
            statistics.interface = le32_at(data, at + 8);
            std::size_t option = at + 20;
            while (option + 4 <= at + total - 4) {
                const std::uint16_t code = static_cast<std::uint16_t>(data[option] | data[option + 1] << 8);
                const std::uint16_t length = static_cast<std::uint16_t>(data[option + 2] | data[option + 3] << 8);
                if (code == 0) {
                    break;
                }
                if (code == 4) {
                    statistics.received = le64_at(data, option + 4);
                } else if (code == 5) {
                    statistics.dropped = le64_at(data, option + 4);
                    statistics.has_dropped = true;
                }
                option += 4 + (length + 3U) / 4 * 4;
            }
            counts.statistics.push_back(statistics);
        }
        at += total;
    }
    counts.whole = at == data.size();
    return counts;
}

class Live : public ::testing::Test, protected Rig {
protected:
    void SetUp() override
    {
        if (launch().wine) {
            GTEST_SKIP() << "the live view is offered on Linux only";
        }
        if (!have_tshark()) {
            FAIL() << "tshark is not installed (scripts/install-deps installs it)";
        }
        const std::string base = std::string(E2E_NATIVE_DEVICE) + "-live";
        runtime = base + "/run";
        folder = runtime + "/combridge";
        socket_path = folder + "/bridge.live";
        extcap_folder = base + "/extcap";
        home = base + "/home";
        for (const std::string& made : {base, runtime, folder, extcap_folder, home}) {
            mkdir(made.c_str(), 0755);
        }
        // The bridge's folder, as the service's: its user's and its group's.
        chmod(folder.c_str(), 0750);
        chmod(home.c_str(), 0777);
        unlink(socket_path.c_str());
        const std::string installed = extcap_folder + "/combridge-extcap";
        unlink(installed.c_str());
        ASSERT_EQ(symlink(E2E_EXTCAP, installed.c_str()), 0) << std::strerror(errno);
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        capture = test_file(name + ".pcapng");
    }

    void TearDown() override
    {
        unlink(capture.path.c_str());
        unlink(socket_path.c_str());
    }

    void start_live(const std::vector<std::string>& more = {})
    {
        std::vector<std::string> arguments = {"--live", socket_path};
        arguments.insert(arguments.end(), more.begin(), more.end());
        start(Console::PIPE, arguments);
    }

    // A command of Wireshark's as a reader runs it: with the test's extcap folder and runtime
    // folder, unprivileged where the test is not.
    std::vector<std::string> as_reader(const std::vector<std::string>& command) const
    {
        std::vector<std::string> words = {"env", "HOME=" + home, "XDG_RUNTIME_DIR=" + runtime,
                                          "WIRESHARK_EXTCAP_DIR=" + extcap_folder};
        if (geteuid() == 0) {
            for (const char* word : {"setpriv", "--reuid=65534", "--regid=65534", "--groups=0"}) {
                words.emplace_back(word);
            }
        }
        words.insert(words.end(), command.begin(), command.end());
        return words;
    }

    std::vector<std::string> tshark_live(int packets) const
    {
        std::vector<std::string> words = {"tshark", "-l", "-n", "-X", std::string("lua_script:") + E2E_DISSECTOR,
                                          "-i", "combridge-user-bridge", "-a", "packets:" + std::to_string(packets)};
        const std::vector<std::string> fields = field_arguments();
        words.insert(words.end(), fields.begin(), fields.end());
        return as_reader(words);
    }

    // Waits for the capture of the interface to be connected: a line of the bridge for a process
    // that is the extcap capturing (a listing, which connects and goes, is not). `seen` counts the
    // lines of readers looked at so far.
    void wait_for_capture_reader(std::size_t& seen)
    {
        for (;;) {
            ASSERT_TRUE(bridge->wait_for_count("Live view: process ", seen + 1, launch().patience))
                << bridge->output();
            const std::string& text = bridge->output();
            std::size_t at = 0;
            for (std::size_t i = 0; i <= seen; ++i) {
                at = text.find("Live view: process ", at) + std::strlen("Live view: process ");
            }
            ++seen;
            const long pid = std::strtol(text.c_str() + at, nullptr, 10);
            std::string command;
            std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
            std::getline(cmdline, command, '\0');
            std::string word;
            bool capturing = false;
            while (std::getline(cmdline, word, '\0')) {
                capturing = capturing || word == "--capture";
            }
            if (capturing) {
                return;
            }
        }
    }

    std::vector<std::string> file_rows()
    {
        const ProgramRun read = run_tshark(capture.path, field_arguments());
        EXPECT_EQ(read.status, 0) << read.errors;
        return lines_in(read.output);
    }

    std::string runtime;
    std::string folder;
    std::string socket_path;
    std::string extcap_folder;
    std::string home;
    TestFile capture;
};

TEST_F(Live, TsharkListsTheBridgeByItsPortAndShowsWhatPassesAfterItStarted)
{
    // What passes before the reader comes is the file's alone.
    start_live({"--capture", capture.path});
    controller->send(datagram({0x00, 0x00, 0x00, 0x01}));
    ASSERT_EQ(hex(device->read(4, launch().patience)), hex({0x00, 0x00, 0x00, 0x01}));

    const ProgramRun listed = run_program(as_reader({"tshark", "-D"}), capture.path + "-list", Millis(60000));
    EXPECT_EQ(listed.status, 0) << listed.errors;
    EXPECT_NE(listed.output.find(". combridge-user-bridge (combridge " + launch().port_name + " (" + socket_path + "))\n"),
              std::string::npos)
        << listed.output;
    EXPECT_NE(listed.output.find(". combridge (combridge at the live socket its options name)\n"), std::string::npos)
        << listed.output;

    std::size_t seen = 0;
    Background tshark(tshark_live(SESSION_PACKETS), capture.path + "-tshark", Millis(60000));
    wait_for_capture_reader(seen);
    run_session(*this);
    ASSERT_EQ(tshark.wait(Millis(60000)), 0) << tshark.errors();
    end_by_request(*bridge);

    std::vector<std::string> rows = file_rows();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(SESSION_PACKETS + 2)) << read_text(capture.path);
    // The set before the reader came: its datagram and its frame.
    rows.erase(rows.begin(), rows.begin() + 2);
    EXPECT_EQ(lines_in(tshark.output()), rows);
    // A reader gone is no news on the console.
    EXPECT_EQ(occurrences(bridge->output(), "Live view:"), seen) << bridge->output();
}

TEST_F(Live, TwoReadersAtOnceEachGetTheWholeSession)
{
    start_live({"--capture", capture.path});
    std::size_t seen = 0;
    Background first(tshark_live(SESSION_PACKETS), capture.path + "-first", Millis(60000));
    wait_for_capture_reader(seen);
    Background second(tshark_live(SESSION_PACKETS), capture.path + "-second", Millis(60000));
    wait_for_capture_reader(seen);
    run_session(*this);
    ASSERT_EQ(first.wait(Millis(60000)), 0) << first.errors();
    ASSERT_EQ(second.wait(Millis(60000)), 0) << second.errors();
    end_by_request(*bridge);
    const std::vector<std::string> rows = file_rows();
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(SESSION_PACKETS));
    EXPECT_EQ(lines_in(first.output()), rows);
    EXPECT_EQ(lines_in(second.output()), rows);
}

// Sets of a full 1024-byte datagram each (some 1.2 KB of blocks with its frame) at 1 000 a
// second, `count` of them: every one reaches the line whole and in order.
void paced_full_sets_reach_the_line(Rig& rig, std::size_t count)
{
    Bytes sent;
    Bytes at_device;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        const Bytes frame{0x00, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0x5A};
        Bytes content = frame;
        content.resize(1023, 0x00);
        rig.controller->send(datagram(content));
        sent.insert(sent.end(), frame.begin(), frame.end());
        next += Millis(1);
        const auto left = std::chrono::duration_cast<Millis>(next - std::chrono::steady_clock::now());
        const Bytes got = rig.device->read(SIZE_MAX, std::max(left, Millis(0)));
        at_device.insert(at_device.end(), got.begin(), got.end());
    }
    const Bytes rest = rig.device->read(sent.size() - at_device.size(), launch().patience);
    at_device.insert(at_device.end(), rest.begin(), rest.end());
    EXPECT_EQ(hex(at_device), hex(sent));
}

TEST_F(Live, AReaderWhoseFifoIsNeverReadLosesBlocksToldInItsStatisticsAndTheLineLosesNone)
{
    start_live();
    const std::string fifo = capture.path + ".fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Wireshark's end of the FIFO, open and never read until the sets have passed.
    const int wireshark = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(wireshark, 0) << std::strerror(errno);
    Background extcap({E2E_EXTCAP, "--capture", "--extcap-interface", "combridge", "--socket", socket_path, "--fifo",
                       fifo},
                      capture.path + "-extcap");
    ASSERT_TRUE(bridge->wait_for(joined(extcap.pid()), launch().patience)) << bridge->output();
    constexpr std::size_t SETS = 2000;
    paced_full_sets_reach_the_line(*this, SETS);

    // Now read: the reader catches up and is told of its loss, in a statistics block for each
    // interface; a set after it reaches the reader whole; the end gives the end's statistics.
    Bytes stream;
    bool ended = false;
    const auto read_fifo_until = [&](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + launch().patience;
        while (!done() && !ended) {
            const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
            pollfd ready{wireshark, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) != 1) {
                return;
            }
            std::uint8_t chunk[65536];
            const ssize_t count = read(wireshark, chunk, sizeof chunk);
            if (count == 0) {
                ended = true;
            } else if (count > 0) {
                stream.insert(stream.end(), chunk, chunk + count);
            }
        }
    };
    read_fifo_until([&] { return count_stream(stream).statistics.size() >= 2; });
    ASSERT_EQ(count_stream(stream).statistics.size(), 2U);
    const std::size_t packets_before = count_stream(stream).packets[1];
    controller->send(datagram({0x00, 0x00, 0x00, 0x07}));
    ASSERT_EQ(hex(device->read(4, launch().patience)), hex({0x00, 0x00, 0x00, 0x07}));
    read_fifo_until([&] { return count_stream(stream).packets[1] > packets_before; });
    end_by_request(*bridge);
    read_fifo_until([] { return false; });
    EXPECT_TRUE(ended);
    close(wireshark);
    EXPECT_EQ(extcap.wait(launch().patience), 0) << extcap.errors();
    unlink(fifo.c_str());

    const StreamCounts counts = count_stream(stream);
    ASSERT_TRUE(counts.whole);
    EXPECT_EQ(counts.blocks.at(0x0A0D0D0A), 1U);
    EXPECT_EQ(counts.blocks.at(1), 2U);
    // The notice of the loss (both interfaces), then the end's.
    ASSERT_EQ(counts.statistics.size(), 4U);
    const std::size_t offered = 2 * (SETS + 1);
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(counts.statistics[i].has_dropped);
        dropped += counts.statistics[i].dropped;
    }
    EXPECT_GT(dropped, 0U);
    // At the end: all that was offered, and what of it was dropped, by interface.
    std::uint64_t received_at_end = 0;
    std::uint64_t dropped_at_end = 0;
    for (std::size_t i = 2; i < 4; ++i) {
        received_at_end += counts.statistics[i].received;
        dropped_at_end += counts.statistics[i].dropped;
        const std::uint32_t interface = counts.statistics[i].interface;
        EXPECT_EQ(counts.packets[interface] + counts.statistics[i].dropped, counts.statistics[i].received)
            << "interface " << interface;
    }
    EXPECT_EQ(received_at_end, offered);
    EXPECT_EQ(dropped_at_end, dropped);
    // The set after the loss was given: its frame is the last packet of the device line.
    EXPECT_EQ(counts.packets[0] + counts.packets[1] + dropped, offered);
}

TEST_F(Live, AReaderKilledMidStreamChangesNothingForTheBridge)
{
    start_live();
    const std::string fifo = capture.path + ".fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const int wireshark = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(wireshark, 0);
    std::optional<Background> extcap;
    extcap.emplace(std::vector<std::string>{E2E_EXTCAP, "--capture", "--extcap-interface", "combridge", "--socket",
                                            socket_path, "--fifo", fifo},
                   capture.path + "-extcap");
    ASSERT_TRUE(bridge->wait_for(joined(extcap->pid()), launch().patience)) << bridge->output();
    const std::string before = bridge->output();
    // Its FIFO is not read: the sets fill it and the extcap's socket, and blocks wait for it in
    // the bridge when it is killed.
    paced_full_sets_reach_the_line(*this, 1000);
    ASSERT_EQ(kill(extcap->pid(), SIGKILL), 0);
    EXPECT_EQ(extcap->wait(launch().patience), 128 + SIGKILL);
    close(wireshark);
    read_round_trip();
    paced_frames_reach_the_line(*device, *controller);
    // Another reader is taken in its place, and nothing was said of the one gone.
    RawReader next(socket_path);
    ASSERT_TRUE(next.connected);
    ASSERT_TRUE(bridge->wait_for_count(" is watching (1 of 4 readers).\n", 2, launch().patience)) << bridge->output();
    EXPECT_EQ(occurrences(bridge->output(), "Live view:"), 2U) << bridge->output();
    EXPECT_EQ(bridge->output().substr(0, before.size()), before);
    unlink(fifo.c_str());
}

TEST_F(Live, AFifthReaderIsRefusedWithALineAndTheFirstFourWatchOn)
{
    start_live();
    std::vector<std::unique_ptr<RawReader>> readers;
    for (std::size_t i = 1; i <= 4; ++i) {
        readers.push_back(std::make_unique<RawReader>(socket_path));
        ASSERT_TRUE(readers.back()->connected);
        ASSERT_TRUE(bridge->wait_for(" is watching (" + std::to_string(i) + " of 4 readers).\n", launch().patience))
            << bridge->output();
    }
    const RawReader fifth(socket_path);
    ASSERT_TRUE(fifth.connected);  // the system takes the connection; the bridge closes it
    ASSERT_TRUE(bridge->wait_for(" refused: 4 readers are watching already.\n", launch().patience)) << bridge->output();
    EXPECT_TRUE(fifth.read_to_end(launch().patience).empty());
    read_round_trip();
    end_by_request(*bridge);
    // Each of the four: its own section (its header and both interfaces), the read and its reply,
    // and the end's statistics.
    for (const auto& reader : readers) {
        StreamCounts counts = count_stream(reader->read_to_end(launch().patience));
        EXPECT_TRUE(counts.whole);
        EXPECT_EQ(counts.blocks[0x0A0D0D0A], 1U);
        EXPECT_EQ(counts.blocks[1], 2U);
        EXPECT_EQ(counts.packets[0] + counts.packets[1], 4U);
        EXPECT_EQ(counts.blocks[5], 2U);
    }
}

TEST_F(Live, TheSocketIsTheGroupsToOpenAndGoesWithTheBridge)
{
    start_live();
    struct stat seen {};
    ASSERT_EQ(lstat(socket_path.c_str(), &seen), 0);
    EXPECT_TRUE(S_ISSOCK(seen.st_mode));
    EXPECT_EQ(seen.st_mode & 07777, 0660U);
    end_by_request(*bridge);
    EXPECT_NE(lstat(socket_path.c_str(), &seen), 0);
}

TEST_F(Live, ANameThatIsNoStaleSocketOfTheBridgesIsNotTakenOver)
{
    // A file of someone's at the name: refused, and left as it was.
    {
        std::ofstream(socket_path) << "not a socket\n";
        Bridge refused(Console::PIPE, {}, {"--live", socket_path});
        EXPECT_EQ(refused.wait_exit(launch().patience), 5);
        EXPECT_NE(refused.output().find("combridge: cannot offer the live view at '" + socket_path + "'"),
                  std::string::npos)
            << refused.output();
        EXPECT_EQ(read_text(socket_path), "not a socket\n");
        unlink(socket_path.c_str());
    }
    // A socket a bridge left behind when it was killed: taken over.
    {
        const int left = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(left, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        close(left);
        start_live();
        const RawReader reader(socket_path);
        EXPECT_TRUE(reader.connected);
        ASSERT_TRUE(bridge->wait_for(" is watching (1 of 4 readers).\n", launch().patience)) << bridge->output();
        // A second bridge at the same name while this one listens: refused.
        Bridge second(Console::PIPE, {}, {"--live", socket_path, "--listen-port", "18888", "--reply-port", "15555"});
        EXPECT_EQ(second.wait_exit(launch().patience), 5);
        EXPECT_NE(second.output().find("(error " + std::to_string(EADDRINUSE) + ")"), std::string::npos)
            << second.output();
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Under wine: the live view is a named pipe, and its reader the Windows build's extcap, which
// copies the bridge's stream into a file here; tshark reads it with the same rows as the capture
// file of the same session. COMBRIDGE_E2E_EXTCAP names that extcap (scripts/test-steps/30-windows).
class LivePipe : public ::testing::Test, protected Rig {};

TEST_F(LivePipe, AReaderOnThePipeGetsASectionTsharkReadsWithTheCapturesRows)
{
    const char* extcap = std::getenv("COMBRIDGE_E2E_EXTCAP");
    if (!launch().wine || extcap == nullptr || *extcap == '\0') {
        GTEST_SKIP() << "the named pipe is the Windows build's, under wine with COMBRIDGE_E2E_EXTCAP";
    }
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const TestFile capture = test_file(name + ".pcapng");
    const TestFile copied = test_file(name + ".live.pcapng");
    const std::string pipe = "\\\\.\\pipe\\combridge-e2e-" + std::to_string(getpid()) + ".live";
    start(recorded_console(), {"--capture", capture.for_bridge, "--live", pipe});
    ASSERT_TRUE(bridge->wait_for_raw_terminal(launch().patience)) << "wine's console never took the terminal";
    // Wireshark's FIFO is there before the extcap opens it: here a file.
    std::ofstream(copied.path).flush();
    Background reader({"wine", extcap, "--capture", "--extcap-interface", "combridge", "--socket", pipe, "--fifo",
                       copied.for_bridge},
                      copied.path + "-extcap", Millis(120000));
    ASSERT_TRUE(bridge->wait_for(" is watching (1 of 4 readers).\n", launch().patience)) << bridge->output();
    run_session(*this);
    end_by_request(*bridge);
    // The bridge's end is the copy's.
    ASSERT_EQ(reader.wait(launch().patience), 0) << reader.errors();

    const ProgramRun from_file = run_tshark(capture.path, field_arguments());
    const ProgramRun from_pipe = run_tshark(copied.path, field_arguments());
    EXPECT_EQ(from_pipe.status, 0) << from_pipe.errors;
    EXPECT_EQ(from_pipe.errors, "");
    EXPECT_EQ(lines_in(from_file.output).size(), static_cast<std::size_t>(SESSION_PACKETS));
    EXPECT_EQ(lines_in(from_pipe.output), lines_in(from_file.output));
    unlink(capture.path.c_str());
    unlink(copied.path.c_str());
}

}  // namespace
}  // namespace e2e
