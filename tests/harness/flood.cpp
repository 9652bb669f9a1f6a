#include "flood.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace harness {

namespace {

void send_until_told(std::uint16_t port, const flood_plan &plan, const std::atomic<bool> &go_on,
                     std::atomic<long> &sent, test_clock::duration &ran)
{
    auto start = test_clock::now();
    udp_socket sender;
    const std::string payload(64, 'f');
    long n = 0;
    // A send that fails now and then is a datagram lost, as it would be on the wire.
    for (; n < plan.datagrams_per_sender && go_on; ++n)
        sender.try_send_to(port, payload);
    sent += n;
    ran = test_clock::now() - start;
}

} // namespace

flood_result run_flood(child_process &program, pseudo_terminal &pty, std::uint16_t port,
                       const flood_plan &plan)
{
    flood_result result;
    std::mutex mutex;
    std::vector<test_clock::time_point> reads;
    std::atomic<long> logged = 0;
    std::atomic<bool> last_seen = false;
    std::atomic<bool> reading = true;
    std::thread reader([&] {
        std::string_view line;
        while (reading) {
            if (!program.next_line(line, test_clock::now() + 50ms))
                continue;
            if (line.substr(0, 5) == "r at ") {
                std::lock_guard lock(mutex);
                reads.push_back(test_clock::now());
            } else if (line.substr(0, 4) == "got ") {
                ++logged;
            } else if (line == "Data: last") {
                last_seen = true;
            }
        }
    });

    std::atomic<bool> flooding = true;
    std::atomic<long> sent = 0;
    std::vector<test_clock::duration> ran(static_cast<std::size_t>(plan.senders));
    std::vector<std::thread> senders;
    for (test_clock::duration &r : ran)
        senders.emplace_back(send_until_told, port, std::cref(plan), std::cref(flooding),
                             std::ref(sent), std::ref(r));

    std::vector<test_clock::time_point> writes;
    auto end = test_clock::now() + plan.length;
    std::this_thread::sleep_for(200ms);
    while (test_clock::now() + plan.carriage_return_every < end) {
        writes.push_back(test_clock::now());
        pty.send("\r");
        std::this_thread::sleep_for(plan.carriage_return_every);
    }
    flooding = false;
    for (std::thread &t : senders)
        t.join();

    udp_socket last;
    last.send_to(port, "last");
    auto deadline = test_clock::now() + 10s;
    while (!last_seen && test_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    reading = false;
    reader.join();

    result.carriage_returns_sent = writes.size();
    // Each carriage return is a line of its own, so the n-th "r at" is the n-th write's.
    if (reads.size() == writes.size()) {
        for (std::size_t i = 0; i < writes.size(); ++i)
            result.waits.push_back(reads[i] - writes[i]);
    }
    result.datagrams_sent = sent;
    result.datagrams_logged = logged;
    if (!ran.empty())
        result.flood_time = *std::min_element(ran.begin(), ran.end());
    result.caught_up = last_seen;
    return result;
}

} // namespace harness
