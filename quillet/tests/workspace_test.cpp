#include "workspace.hpp"

#include <gtest/gtest.h>

#include "support/temp_env.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using quillet::workspace_from_answer;

TEST(Workspace, OnlyAnIntegerIdWithinSixtyFourBitsCounts) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"id":3,"name":"3"})", "3"},
        {R"({"id":-98})", "-98"},
        {" \n{\"id\":0}\n ", "0"},
        {R"({"id":9223372036854775807})", "9223372036854775807"},
        {R"({"id":-9223372036854775808})", "-9223372036854775808"},
        {R"({"id":9223372036854775808})", std::nullopt},
        {R"({"id":3.0})", std::nullopt},
        {R"({"id":3e0})", std::nullopt},
        {R"({"id":"3"})", std::nullopt},
        {R"({"id":true})", std::nullopt},
        {R"({"id":null})", std::nullopt},
        {R"({"name":"3"})", std::nullopt},
        {"[]", std::nullopt},
        {"", std::nullopt},
        {R"({"id":3} x)", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [answer, expected] : cases) EXPECT_EQ(workspace_from_answer(answer), expected) << answer;
}

TEST(Workspace, TheCompositorIsAskedWithActiveworkspaceAndJson) {
    quillet::testing::TempDir bin;
    const std::string script = bin.write("hyprctl",
                                         "#!/bin/sh\n"
                                         "[ \"$1 $2 $#\" = \"activeworkspace -j 2\" ] || exit 3\n"
                                         "echo 'noise on stderr' >&2\n"
                                         "printf '{\"id\":7,\"name\":\"seven\"}'\n"
                                         "exit 1\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    quillet::testing::ScopedEnv env{{"PATH", bin.str() + ":/usr/bin:/bin"}};
    EXPECT_EQ(quillet::query_active_workspace(), "7");
    quillet::testing::ScopedEnv none{{"PATH", "/nonexistent"}};
    EXPECT_EQ(quillet::query_active_workspace(), std::nullopt);
}

// The tool gets an empty standard input and its two output pipes, and no other file
// of the caller, even one left open across exec.
TEST(Workspace, TheToolSeesNoFileOfTheCaller) {
    quillet::testing::TempDir state;
    const std::string seen = (state.path() / "fds").string();
    const std::string script = state.write("bin/hyprctl",
                                           "#!/bin/sh\n"
                                           "[ -z \"$(cat)\" ] || exit 3\n"
                                           "printf '{\"id\":2}'\n"
                                           "exec ls /proc/self/fd > " + seen + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    quillet::testing::ScopedEnv env{{"PATH", state.str() + "/bin:/usr/bin:/bin"}};
    const int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    ASSERT_GE(leaky, 0);
    EXPECT_EQ(quillet::query_active_workspace(), "2");
    ::close(leaky);
    std::ifstream in(seen);
    std::string fds, fd;
    while (in >> fd) fds += fd + " ";
    EXPECT_EQ(fds, "0 1 2 3 ");  // 3: the folder that ls itself reads
}

namespace {

// A PATH whose `hyprctl` runs `body` (a shell script).
struct FakeHyprctl {
    explicit FakeHyprctl(const std::string& body) {
        const std::string script = bin.write("hyprctl", "#!/bin/sh\n" + body);
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    quillet::testing::TempDir bin;
    quillet::testing::ScopedEnv env{{"PATH", bin.str() + ":/usr/bin:/bin"}};
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(Workspace, AToolThatDoesNotAnswerInTimeGivesNoneAndIsNotWaitedFor) {
    // `sleep` keeps the output pipe open after the shell itself is killed.
    const char* hung[] = {"sleep 30\n", "printf '{\"id\":' ; sleep 30 ; printf '4}'\n"};
    for (const char* body : hung) {
        FakeHyprctl tool(body);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(quillet::query_active_workspace(), std::nullopt) << body;
        const double took = seconds_since(start);
        EXPECT_GE(took, 0.45) << body;
        EXPECT_LT(took, 1.5) << body;
    }
}

TEST(Workspace, TheQueryRunsWhileTheCallerWorks) {
    FakeHyprctl tool("sleep 0.5\nprintf '{\"id\":5}'\n");
    const auto start = std::chrono::steady_clock::now();
    quillet::WorkspaceQuery query(std::chrono::milliseconds(3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // start-up work meanwhile
    EXPECT_EQ(query.wait(), "5");
    EXPECT_EQ(query.wait(), "5");
    EXPECT_LT(seconds_since(start), 1.0);  // not 0.6 + 0.5 one after the other
}

namespace {

// Whether `pid` is still alive: a zombie waiting to be reaped counts as ended.
bool running(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto state = line.find(") ");
    return state != std::string::npos && line[state + 2] != 'Z';
}

std::vector<std::string> pids_in(const std::filesystem::path& file, std::size_t count) {
    for (int i = 0; i < 200; ++i) {
        std::vector<std::string> pids;
        std::ifstream in(file);
        for (std::string pid; std::getline(in, pid);) pids.push_back(pid);
        if (pids.size() >= count) return pids;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

}  // namespace

// A hung tool and what it started are ended by the time the query is gone, whether it
// timed out or the caller gave up on it first (the process then exits right away).
TEST(Workspace, AHungToolAndItsChildrenAreEndedBeforeTheQueryIsGone) {
    quillet::testing::TempDir state;
    const std::string pids = (state.path() / "pids").string();
    FakeHyprctl tool("echo $$ >> " + pids + "\nsleep 30 &\necho $! >> " + pids + "\nwait\n");
    for (const bool timed_out : {true, false}) {
        std::filesystem::remove(pids);
        std::vector<std::string> started;
        {
            quillet::WorkspaceQuery query(std::chrono::milliseconds(timed_out ? 300 : 30000));
            started = pids_in(pids, 2);
            ASSERT_EQ(started.size(), 2u);
            if (timed_out) {
                EXPECT_EQ(query.wait(), std::nullopt);
            }
        }
        // SIGKILL is sent, not yet necessarily handled: allow the kernel a moment.
        for (int i = 0; i < 50 && (running(started[0]) || running(started[1])); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const auto& pid : started) EXPECT_FALSE(running(pid)) << (timed_out ? "timed out " : "abandoned ") << pid;
    }
}

// The answer counts once the tool has ended, even when something it started still
// holds its output open; that leftover is ended with the query.
TEST(Workspace, AToolThatEndsAnswersAtOnceAndWhatItLeftIsEnded) {
    quillet::testing::TempDir state;
    const std::string pids = (state.path() / "pids").string();
    FakeHyprctl tool("printf '{\"id\":4}'\nsleep 30 &\necho $! > " + pids + "\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(quillet::query_active_workspace(), "4");
    EXPECT_LT(seconds_since(start), 0.4);  // not the 500 ms limit
    const auto left = pids_in(pids, 1);
    ASSERT_EQ(left.size(), 1u);
    for (int i = 0; i < 50 && running(left[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running(left[0]));
}

// Starting the tool must not cost the caller its memory's state: after a fork every
// page is write-protected, and each first write to it faults again, which on the
// popup's path slows GTK's start-up.
TEST(Workspace, StartingTheToolLeavesTheCallersMemoryAsItWas) {
    FakeHyprctl tool("printf '{\"id\":1}'\n");
    constexpr std::size_t kPages = 16384;  // 64 MiB of small pages
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* memory = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    ::madvise(memory, kPages * page, MADV_NOHUGEPAGE);
    auto* bytes = static_cast<volatile char*>(memory);
    const auto touch = [&] {
        for (std::size_t i = 0; i < kPages; ++i) bytes[i * page] = static_cast<char>(i);
    };
    const auto faults = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt;
    };
    touch();
    EXPECT_EQ(quillet::query_active_workspace(), "1");
    const long before = faults();
    touch();
    const long after = faults();
    ::munmap(memory, kPages * page);
    EXPECT_LT(after - before, static_cast<long>(kPages / 16)) << "page faults from writing memory already written";
}

namespace {

// CPU time this process has used, user and system.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A signal's disposition set for the scope, as a launcher may leave it.
struct ScopedDisposition {
    ScopedDisposition(int number, sighandler_t handler) : number(number), previous(::signal(number, handler)) {}
    ~ScopedDisposition() { ::signal(number, previous); }
    int number;
    sighandler_t previous;
};

}  // namespace

// With SIGCHLD ignored (a launcher's setting survives exec) the kernel reaps the tool
// as it ends: its answer still counts at once, without spinning until the limit.
TEST(Workspace, WithSigchldIgnoredTheAnswerCountsAtOnce) {
    const ScopedDisposition ignored(SIGCHLD, SIG_IGN);
    const char* tools[] = {"printf '{\"id\":6}'\n", "printf '{\"id\":6}'\nsleep 30 &\n"};
    for (const char* body : tools) {
        FakeHyprctl tool(body);
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        EXPECT_EQ(quillet::query_active_workspace(), "6") << body;
        EXPECT_LT(seconds_since(start), 0.4) << body;
        EXPECT_LT(cpu_seconds() - cpu, 0.1) << body << "CPU seconds spent waiting";
    }
}

namespace {

// This process's resident memory (`field` "VmRSS") or its peak ("VmHWM"), in KiB.
long memory_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

}  // namespace

// An answer is a few hundred bytes: past 64 KiB the tool gives none, and what it prints
// is not kept, however fast it prints.
TEST(Workspace, OutputPastTheCapGivesNoneAndIsNotKept) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"head -c 60000 /dev/zero | tr '\\0' ' '\nprintf '{\"id\":8}'\n", "8"},
        {"head -c 70000 /dev/zero | tr '\\0' ' '\nprintf '{\"id\":8}'\n", std::nullopt},
        {"exec yes '{\"id\":8}'\n", std::nullopt},
    };
    for (const auto& [body, expected] : cases) {
        FakeHyprctl tool(body);
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
        const long before = memory_kib("VmRSS");
        EXPECT_EQ(quillet::query_active_workspace(), expected) << body;
        EXPECT_LT(memory_kib("VmHWM") - before, 8 * 1024) << body << "KiB more at the peak";
    }
}

// Ctrl-C or SIGTERM while the tool runs ends the caller as it would have, and the
// tool's group (in a group of its own, which the signal did not reach) with it; once a
// query is done, the signals are the caller's again.
TEST(Workspace, ASignalThatEndsTheCallerEndsTheToolsGroupFirst) {
    quillet::testing::TempDir state;
    const std::string pids = (state.path() / "pids").string();
    const std::string marker = (state.path() / "hung").string();
    FakeHyprctl tool("[ -e " + marker + " ] || { printf '{\"id\":1}'; exit; }\n"
                     "echo $$ >> " + pids + "\nsleep 30 &\necho $! >> " + pids + "\nwait\n");
    for (const int signal : {SIGINT, SIGTERM}) {
        std::filesystem::remove(pids);
        std::filesystem::remove(marker);
        const pid_t caller = ::fork();
        ASSERT_GE(caller, 0);
        if (caller == 0) {
            if (quillet::query_active_workspace() != "1") ::_exit(3);
            struct sigaction now {};
            for (int s : {SIGINT, SIGTERM})
                if (::sigaction(s, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) ::_exit(4);
            std::ofstream(marker).put('x');
            quillet::WorkspaceQuery query(std::chrono::milliseconds(30000));
            (void)query.wait();
            ::_exit(5);
        }
        const auto started = pids_in(pids, 2);
        ::kill(caller, signal);
        int status = 0;
        ::waitpid(caller, &status, 0);
        ASSERT_EQ(started.size(), 2u);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << strsignal(signal) << ": status " << status;
        for (int i = 0; i < 50 && (running(started[0]) || running(started[1])); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const auto& pid : started) EXPECT_FALSE(running(pid)) << strsignal(signal) << ": " << pid;
    }
}
