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
    std::string payload(plan.payload_size, 'f');
    if (plan.payload_is_line && !payload.empty())
        payload.back() = '\n';
    long n = 0;
    // A send that fails now and then is a datagram lost, as it would be on the wire.
    for (; n < plan.datagrams_per_sender && go_on; ++n)
        sender.try_send_to(port, payload);
    sent += n;
    ran = test_clock::now() - start;
}

// A flood at `port` while `receiver`'s output is read; with a pseudo-terminal, carriage
// returns written to it all along and timed to their "r at" lines.
flood_result flood(child_process &receiver, pseudo_terminal *pty, std::uint16_t port,
                   const flood_plan &plan, const receiver_lines &shown)
{
    flood_result result;
    std::mutex mutex;
    std::vector<test_clock::time_point> reads;
    std::atomic<long> logged = 0;
    std::atomic<bool> last_seen = false;
    std::atomic<bool> reading = true;
    receiver.keep_output(false);
    std::thread reader([&] {
        std::string_view line;
        while (reading) {
            if (!receiver.next_line(line, test_clock::now() + 50ms))
                continue;
            if (line == shown.last_line) {
                // Where a datagram's counted line comes before the line that shows its text
                // ("got 4 data" before "Data: last"), the last datagram was counted with the
                // flood's. Every datagram of the flood was queued before it, so none is
                // counted after it.
                if (!last_seen && !line.starts_with(shown.datagram))
                    --logged;
                last_seen = true;
            } else if (pty != nullptr && line.substr(0, 5) == "r at ") {
                std::lock_guard lock(mutex);
                reads.push_back(test_clock::now());
            } else if (!last_seen && line.starts_with(shown.datagram)) {
                ++logged;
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
    while (pty != nullptr && test_clock::now() + plan.carriage_return_every < end) {
        writes.push_back(test_clock::now());
        pty->send("\r");
        std::this_thread::sleep_for(plan.carriage_return_every);
    }
    std::this_thread::sleep_until(end);
    flooding = false;
    for (std::thread &t : senders)
        t.join();

    // The receiver's queue may still be full when the flood stops, and a datagram that finds
    // it full is dropped: the last one is sent again until it shows.
    udp_socket last;
    auto deadline = test_clock::now() + 10s;
    for (auto next = test_clock::now(); !last_seen && test_clock::now() < deadline;) {
        if (test_clock::now() >= next) {
            last.send_to(port, shown.last_payload);
            next += 100ms;
        }
        std::this_thread::sleep_for(10ms);
    }
    reading = false;
    reader.join();
    receiver.keep_output(true);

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

} // namespace

flood_result run_flood(child_process &program, pseudo_terminal &pty, std::uint16_t port,
                       const flood_plan &plan)
{
    return flood(program, &pty, port, plan, receiver_lines{});
}

flood_result run_datagram_flood(child_process &receiver, std::uint16_t port, const flood_plan &plan,
                                const receiver_lines &shown)
{
    return flood(receiver, nullptr, port, plan, shown);
}

} // namespace harness
