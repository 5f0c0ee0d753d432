// delivery_run_test.cpp - `tarvocoil run` with MQTT and webhook receivers:
// every receiver gets exactly the text of the events file.
#include <gtest/gtest.h>

#include <httplib.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "tests/tool/delivery_test_util.h"
#include "tests/tool/tool_test_util.h"

using namespace tooltest;
using namespace deliverytest;
using namespace std::chrono_literals;

TEST(RunDelivery, FileMqttAndWebhookCarryTheSameEvents) {
    const std::string areas = Scratch("delivery-areas.json");
    WriteFile(areas, ClipAreasJson());
    Broker broker;
    broker.start();
    Subscriber sub(broker.port(), "site/cam", "run-sub");
    ASSERT_TRUE(sub.waitSubscribed(10s));

    httplib::Server server;
    std::mutex mu;
    std::vector<std::string> bodies;
    server.Post("/in", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mu);
        bodies.push_back(req.body);
        res.status = 204;
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    const std::string file = Scratch("delivered.jsonl");
    const CliResult r = RunCli({"run", ClipPath(), "--areas", areas, "--format", "jsonl", "--events", file, "--mqtt",
                                broker.url("site/cam"), "--webhook",
                                "http://127.0.0.1:" + std::to_string(port) + "/in", "--queue", "100"});
    server.stop();
    serving.join();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(ReadFile(file));
    ASSERT_GE(lines.size(), 3u);
    ASSERT_TRUE(sub.waitDistinct(lines.size(), 10s));
    std::vector<std::string> mqtt = sub.messages();
    EXPECT_EQ(mqtt, lines);  // no broker loss here: no repeats either
    EXPECT_EQ(bodies, lines);
    EXPECT_NE(r.err.find(broker.url("site/cam") + ": " + std::to_string(lines.size()) + " delivered"),
              std::string::npos)
        << r.err;
}

TEST(RunDelivery, UnreachableReceiversNeitherStopNorHoldTheRun) {
    const std::string areas = Scratch("delivery-areas2.json");
    WriteFile(areas, ClipAreasJson());
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(FreePort()) + "/t";
    const CliResult r =
        RunCli({"run", ClipPath(), "--areas", areas, "--mqtt", url, "--flush-timeout", "0.2", "--queue", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t events = Lines(r.out).size() - 1;  // CSV header
    ASSERT_GE(events, 3u);
    EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("warning: " + url + ": 0 delivered, " + std::to_string(events - 2) +
                         " dropped (queue full), 2 undelivered"),
              std::string::npos)
        << r.err;

    // Refused before anything runs: no output, exit 1 or 2.
    for (const char* bad : {"mqtt://h/a/#", "tcp://h/t"}) {
        const CliResult b = RunCli({"run", ClipPath(), "--areas", areas, "--mqtt", bad});
        EXPECT_EQ(b.status, 1) << bad << "\n" << b.err;
        EXPECT_EQ(b.out, "") << bad;
        EXPECT_NE(b.err.find("MQTT URL"), std::string::npos) << b.err;
    }
    const CliResult w = RunCli({"run", ClipPath(), "--areas", areas, "--webhook", "ftp://h/x"});
    EXPECT_EQ(w.status, 1);
    EXPECT_NE(w.err.find("webhook URL"), std::string::npos) << w.err;
}

// Wrong MQTT credentials end the run (exit 1, "not authorised"); a webhook
// answering 500 keeps the run going and is reported by its answer.
TEST(RunDelivery, RefusedCredentialsEndTheRunAndFailuresSayWhatTheReceiverAnswered) {
    const std::string areas = Scratch("delivery-areas3.json");
    WriteFile(areas, ClipAreasJson());
    Broker broker;
    broker.requirePassword("cam", "right");
    broker.start();
    const std::string wrong = "mqtt://cam:wrong@127.0.0.1:" + std::to_string(broker.port()) + "/t";
    const CliResult r = RunCli({"run", ClipPath(), "--areas", areas, "--mqtt", wrong, "--flush-timeout", "5"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("tarvocoil: mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/t: not authorised: "),
              std::string::npos)
        << r.err;

    httplib::Server server;
    server.Post("/in", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string hook = "http://127.0.0.1:" + std::to_string(port) + "/in";
    const CliResult w = RunCli({"run", ClipPath(), "--areas", areas, "--webhook", hook, "--flush-timeout", "0.3"});
    server.stop();
    serving.join();
    EXPECT_EQ(w.status, 0) << w.err;
    EXPECT_NE(w.err.find(" undelivered (at the end of the run: the receiver answered HTTP 500)"), std::string::npos)
        << w.err;
}

// On a terminal every warning starts on a line of its own: the progress line
// is cleared first ("\r\033[K"), also for the warnings of the receivers'
// queues and threads. The tool runs on a pseudo-terminal.
TEST(RunDelivery, WarningsNeverLandInsideTheProgressLine) {
    const std::string areas = Scratch("delivery-areas-tty.json");
    WriteFile(areas, ClipAreasJson());
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(FreePort()) + "/t";
    std::vector<std::string> args = {tooltest::kCliPath, "run", ClipPath(), "--areas", areas, "--events",
                                     Scratch("tty-events.csv"), "--mqtt", url, "--queue", "1",
                                     "--flush-timeout", "0.2"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the tool has ended
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    ASSERT_NE(text.find(" frames "), std::string::npos) << "a progress line was drawn\n" << text;
    std::size_t warnings = 0;
    for (std::size_t at = text.find("tarvocoil: warning:"); at != std::string::npos;
         at = text.find("tarvocoil: warning:", at + 1), ++warnings) {
        const bool ownLine = at == 0 || text[at - 1] == '\n' || text.compare(at - 4, 4, "\r\033[K") == 0 ||
                             (at >= 2 && text.compare(at - 2, 2, "\r\n") == 0);
        EXPECT_TRUE(ownLine) << "at " << at << ": ..." << text.substr(at > 60 ? at - 60 : 0, 120);
    }
    EXPECT_GE(warnings, 2u) << text;  // the queue drops at least, and the end's count
}
