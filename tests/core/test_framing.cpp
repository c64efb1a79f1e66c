// The reader's framing state machine, driven the way the reader thread drives
// it, over a simulated serial line whose reads return at most what has
// arrived before a pause.
#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "check.hpp"
#include "core/frame_check.hpp"
#include "core/wire.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using Step = twx::FrameReader::Step;

// Bytes on the line, with pauses: a read never runs past a pause (the port's
// inter-byte timeout), and a read at a pause returns nothing once.
struct Line {
    explicit Line(Bytes b, std::set<size_t> p = {}) : bytes(std::move(b)), pauses(std::move(p)) {}
    Bytes bytes;
    std::set<size_t> pauses;  // offsets at which the sender paused
    size_t pos = 0;
    std::set<size_t> seen_pause;

    Bytes read(size_t n) {
        if (pauses.count(pos) && !seen_pause.count(pos)) {
            seen_pause.insert(pos);
            return {};
        }
        size_t end = std::min(bytes.size(), pos + n);
        for (size_t p : pauses)
            if (p > pos && p < end) end = p;
        Bytes out(bytes.begin() + long(pos), bytes.begin() + long(end));
        pos = end;
        return out;
    }
    // Everything has been read, pauses included.
    bool drained() const { return pos >= bytes.size() && (!pauses.count(pos) || seen_pause.count(pos)); }
};

struct Frame {
    uint16_t word;
    Bytes payload;
    bool operator==(const Frame &o) const { return word == o.word && payload == o.payload; }
};

bool feed(twx::FrameReader &fr, const Bytes &b) { return fr.feed(b.data(), b.size()); }

// One iteration of the reader thread: a frame read in step, or one hunted
// byte followed by the rest of a header once a start byte turns up.
void iteration(twx::FrameReader &fr, Line &line, std::vector<Frame> &out) {
    if (fr.next() == Step::HuntByte) {
        feed(fr, line.read(fr.want()));
        if (fr.next() != Step::HeaderRest) return;
    }
    feed(fr, line.read(fr.want()));
    if (!fr.header_complete() || fr.next() != Step::Body) return;
    Bytes body = line.read(fr.want());
    if (feed(fr, body)) out.push_back(Frame{fr.header_word(), Bytes(body.begin(), body.begin() + fr.length())});
}

std::vector<Frame> run(twx::FrameReader &fr, Line &line) {
    std::vector<Frame> out;
    for (int guard = 0; guard < 10000 && !line.drained(); ++guard) iteration(fr, line, out);
    return out;
}

std::vector<Frame> run(const Bytes &bytes, std::set<size_t> pauses = {}) {
    twx::FrameReader fr;
    Line line(bytes, std::move(pauses));
    return run(fr, line);
}

Bytes frame_bytes(uint16_t word, const Bytes &payload) {
    std::string f = twx::encode_frame(word, payload.data(), payload.size());
    return Bytes(f.begin(), f.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST_CASE("framing", frames_in_step_are_delivered_whole) {
    Bytes one = frame_bytes(0x0010, {42});
    Bytes empty = frame_bytes(0x8010, {});
    Bytes longest = frame_bytes(0x4020, Bytes(59, 0xAB));
    std::vector<Frame> got = run(cat({one, empty, longest}));
    CHECK_EQ(got.size(), size_t(3));
    if (got.size() == 3) {
        CHECK(got[0] == (Frame{0x0010, {42}}));
        CHECK(got[1] == (Frame{0x8010, {}}));
        CHECK(got[2] == (Frame{0x4020, Bytes(59, 0xAB)}));
    }
    // In step, FE 10 80 00 FD: an empty payload with priority bit 1.
    got = run({0xFE, 0x10, 0x80, 0x00, 0xFD});
    CHECK_EQ(got.size(), size_t(1));
    if (!got.empty()) CHECK(got[0] == (Frame{0x8010, {}}));
}

TEST_CASE("framing", hunting_skips_to_the_next_start_byte) {
    // Out of step (idle line first), 00 FE 10 00 01 2A FD: 00 is skipped.
    std::vector<Frame> got = run({0x00, 0xFE, 0x10, 0x00, 0x01, 0x2A, 0xFD}, {0});
    CHECK_EQ(got.size(), size_t(1));
    if (!got.empty()) CHECK(got[0] == (Frame{0x0010, {42}}));

    twx::FrameReader fr;
    fr.resync();
    CHECK(!fr.in_sync());
    CHECK(fr.next() == Step::HuntByte);
    CHECK_EQ(fr.want(), size_t(1));
    const uint8_t noise[] = {0x00, 0xFD, 0x7F};
    for (uint8_t b : noise) {
        CHECK(!fr.feed(&b, 1));
        CHECK(fr.next() == Step::HuntByte);
    }
    const uint8_t start = 0xFE;
    fr.feed(&start, 1);
    CHECK(fr.next() == Step::HeaderRest);
    CHECK_EQ(fr.want(), size_t(3));
    // An empty read while hunting stays hunting.
    twx::FrameReader idle;
    idle.resync();
    CHECK(!idle.feed(nullptr, 0));
    CHECK(idle.next() == Step::HuntByte);
}

TEST_CASE("framing", delivered_frame_puts_the_reader_back_in_step) {
    twx::FrameReader fr;
    Line line(cat({{0x00, 0x00, 0x00, 0x00}, frame_bytes(0x0011, {1, 2})}));
    std::vector<Frame> got = run(fr, line);
    CHECK_EQ(got.size(), size_t(1));
    CHECK(fr.in_sync());
    CHECK(fr.next() == Step::Header);
    CHECK_EQ(fr.want(), size_t(twx::kHeaderLength));
    // A failed dispatch afterwards loses step again.
    CHECK(!fr.resync());
    CHECK(!fr.in_sync());
    CHECK(fr.next() == Step::HuntByte);
}

TEST_CASE("framing", refused_length_drops_only_the_header) {
    // Length byte 60: nothing is dispatched and hunting starts with the first
    // byte after the header, so a frame there is still found.
    Bytes inner = frame_bytes(0x0012, {7});
    Bytes tail = inner;
    tail.resize(61, 0x00);
    twx::FrameReader fr;
    Line line(cat({{0xFE, 0x10, 0x00, 0x3C}, tail}));
    std::vector<Frame> none;
    iteration(fr, line, none);  // the header alone
    CHECK(none.empty());
    CHECK(fr.header_complete());                  // its word could be unpacked...
    CHECK_EQ(fr.header_word(), uint16_t(0x0010));
    CHECK_EQ(fr.length(), 60);
    CHECK(fr.next() == Step::HuntByte);           // ...but the length is refused
    CHECK(!fr.in_sync());
    CHECK_EQ(line.pos, size_t(4));
    std::vector<Frame> got = run(fr, line);
    CHECK_EQ(got.size(), size_t(1));
    if (!got.empty()) CHECK(got[0] == (Frame{0x0012, {7}}));
    // 59 is the longest payload a header may announce.
    std::vector<Frame> max = run(frame_bytes(0x0010, Bytes(59, 1)));
    CHECK_EQ(max.size(), size_t(1));
    CHECK(run(cat({{0xFE, 0x10, 0x00, 60}, Bytes(61, 1)})).empty());
}

TEST_CASE("framing", damaged_frames_cost_a_resync_only) {
    Bytes good = frame_bytes(0x0010, {5});
    // Wrong end byte: dropped, then the next frame is found by hunting.
    Bytes bad_end = frame_bytes(0x0010, {9});
    bad_end.back() = 0x00;
    std::vector<Frame> got = run(cat({bad_end, good}));
    CHECK_EQ(got.size(), size_t(1));
    if (!got.empty()) CHECK(got[0] == (Frame{0x0010, {5}}));

    // In step, 00 11 FE 10 00 01 05 FD: the first read takes 00 11 FE 10,
    // and the frame is lost because its start byte was already read.
    CHECK(run({0x00, 0x11, 0xFE, 0x10, 0x00, 0x01, 0x05, 0xFD}).empty());

    // A body cut short by the sender's pause: the frame is dropped, and the
    // rest of it is hunted through without finding a start byte.
    got = run(cat({{0xFE, 0x10, 0x00, 0x03, 0x01}, {0x02, 0x03, 0xFD}, good}), {5});
    CHECK_EQ(got.size(), size_t(1));

    // A header split by a pause: 2 bytes only, resync, then the next frame.
    got = run(cat({{0xFE, 0x10}, {0x00, 0x01, 0x2A, 0xFD}, good}), {2});
    CHECK_EQ(got.size(), size_t(1));
    if (!got.empty()) CHECK(got[0] == (Frame{0x0010, {5}}));

    // The line ends inside a frame.
    CHECK(run({0xFE, 0x10, 0x00, 0x05, 0x01, 0x02}).empty());
}

TEST_CASE("framing", start_byte_inside_a_rejected_header_is_not_looked_at_again) {
    // In step, FE FE 10 00 01 2A FD: the header FE FE 10 00 announces an
    // empty payload whose end byte (01 here) is wrong, and the frame that
    // starts at the second FE is lost with it.
    Bytes line = {0xFE, 0xFE, 0x10, 0x00, 0x01, 0x2A, 0xFD};
    CHECK(run(line).empty());
}

TEST_CASE("framing", every_header_word_is_taken_as_it_came) {
    for (uint32_t word : {0x0000u, 0x3FFFu, 0x8000u, 0xC123u, 0xFFFFu}) {
        std::vector<Frame> got = run(frame_bytes(uint16_t(word), {0x55}));
        CHECK_EQ(got.size(), size_t(1));
        if (!got.empty()) CHECK_EQ(got[0].word, uint16_t(word));
    }
}
