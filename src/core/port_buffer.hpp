// Receive side of a serial port read straight from its descriptor, with no
// Python dependency: whatever the port has is read into a buffer, and the
// framing takes it out in the sizes it asks for. Reads keep the meaning of
// the serial library's select-based read: a read of n bytes waits until n
// bytes are there, its deadline passes, or a byte on the wake-up pipe cuts it
// short. The descriptors are the buffer's own duplicates, so a port closed by
// another thread (and its number reused by another open) is never read.
#pragma once

#if defined(__unix__) || defined(__APPLE__)
#define TWX_HAVE_PORT_BUFFER 1

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace twx {

class PortBuffer {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Status {
        Ready,    // the bytes asked for are buffered
        Short,    // the deadline passed first: fewer are buffered
        Woken,    // a byte on the wake-up pipe (or its closed writer) cut the wait short
        Failed,   // a read of the port failed: error() holds errno
        Hangup,   // the port reported readiness and then gave no data (unplugged)
    };

    // Duplicates both descriptors; valid() is false when either fails.
    PortBuffer(int port_fd, int wake_fd)
        : port_(dup_cloexec(port_fd)), wake_(dup_cloexec(wake_fd)), buf_(kChunk * 4) {}
    ~PortBuffer() {
        if (port_ >= 0) ::close(port_);
        if (wake_ >= 0) ::close(wake_);
    }
    PortBuffer(const PortBuffer &) = delete;
    PortBuffer &operator=(const PortBuffer &) = delete;

    bool valid() const { return port_ >= 0 && wake_ >= 0; }
    size_t available() const { return tail_ - head_; }
    const uint8_t *data() const { return buf_.data() + head_; }
    void consume(size_t n) { head_ += n < available() ? n : available(); }
    int error() const { return error_; }
    // The wake-up pipe has lost its writer: the port it belonged to was
    // closed behind our back, so these descriptors are no longer the port's.
    bool stale() const { return stale_; }

    // In a child made by fork: the duplicates are the parent's port, which
    // the child must never read; they are closed there, and the buffer
    // reads as failed (EBADF) and stale from then on, so that no later
    // read or close touches those numbers, which a later open may reuse.
    void drop_descriptors() {
        if (port_ >= 0) ::close(port_);
        if (wake_ >= 0) ::close(wake_);
        port_ = wake_ = -1;
        error_ = EBADF;
        stale_ = true;
    }

    // Reads what the port has now, without waiting (up to a bound, so that a
    // flooding port cannot grow the buffer without end). A read error is kept
    // in error() and reported by the next wait: the bytes that came before it
    // are still handed out first, as reads one at a time would have.
    void fill_now() {
        while (!error_ && available() < kMostBuffered) {
            size_t room = room_for_read(0);
            ssize_t got = ::read(port_, buf_.data() + tail_, room);
            if (got > 0) {
                tail_ += static_cast<size_t>(got);
                if (static_cast<size_t>(got) < room) return;  // drained
                continue;
            }
            // 0 without reported readiness says nothing; poll will tell.
            if (got == 0) return;
            if (errno == EINTR) continue;
            if (!would_block(errno)) error_ = errno;
            return;
        }
    }

    // Puts bytes taken from another buffer in front of what this one reads.
    void adopt(const uint8_t *p, size_t n) {
        while (free_space_for_read() < n) buf_.resize(buf_.size() * 2);
        std::memcpy(buf_.data() + tail_, p, n);
        tail_ += n;
    }

    // Waits until n bytes are buffered, the deadline passes (no deadline:
    // wait as long as it takes), or the wake-up pipe is written. Call without
    // holding any lock another thread needs.
    Status wait_for(size_t n, bool has_deadline, Clock::time_point deadline) {
        while (available() < n) {
            if (error_) return Status::Failed;
            int timeout_ms = -1;
            if (has_deadline) {
                auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
                if (left <= 0) return Status::Short;
                // A longer wait is made in several polls.
                timeout_ms = static_cast<int>(std::min<long long>((left + 999) / 1000, INT_MAX));
            }
            struct pollfd fds[2] = {{port_, POLLIN, 0}, {wake_, POLLIN, 0}};
            int r = ::poll(fds, 2, timeout_ms);
            if (r < 0) {
                if (errno == EINTR) continue;
                error_ = errno;
                return Status::Failed;
            }
            if (r == 0) continue;  // the deadline is judged at the top
            // The wake-up wins over data, as it does in the serial library's read.
            if (fds[1].revents) {
                char sink[1000];
                if (fds[1].revents & POLLIN) (void)!::read(wake_, sink, sizeof sink);
                // A pipe without its writer wakes every poll from now on: the
                // port it belonged to has been closed.
                if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) stale_ = true;
                return Status::Woken;
            }
            if (fds[0].revents & POLLNVAL) {
                error_ = EBADF;
                return Status::Failed;
            }
            size_t room = room_for_read(n - available());
            ssize_t got = ::read(port_, buf_.data() + tail_, room);
            if (got > 0) {
                tail_ += static_cast<size_t>(got);
                if (static_cast<size_t>(got) == room) fill_now();
            } else if (got == 0) {
                return Status::Hangup;
            } else if (errno != EINTR && !would_block(errno)) {
                error_ = errno;
                return Status::Failed;
            }
        }
        return Status::Ready;
    }

    // The read-ahead bound: the most the buffer takes from the port before
    // the framing has used it.
    static constexpr size_t kMostBuffered = 1 << 20;

  private:
    static constexpr size_t kChunk = 16384;

    static int dup_cloexec(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
    static bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS || e == EALREADY; }

    // How much the next read may take: what fits at the tail, but no more
    // than keeps the buffer within the read-ahead bound (or than `need`,
    // the bytes a wait still lacks, when that is more).
    size_t room_for_read(size_t need) {
        size_t room = free_space_for_read();
        size_t allowed = available() < kMostBuffered ? kMostBuffered - available() : 0;
        if (allowed < need) allowed = need;
        return room < allowed ? room : allowed;
    }

    // Room for the next read at the tail: consumed bytes are dropped from the
    // front first, and the buffer grows when the unread part fills it.
    size_t free_space_for_read() {
        if (head_ == tail_) head_ = tail_ = 0;
        if (buf_.size() - tail_ < kChunk) {
            if (head_ > 0) {
                std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
                tail_ -= head_;
                head_ = 0;
            }
            if (buf_.size() - tail_ < kChunk) buf_.resize(buf_.size() * 2);
        }
        return buf_.size() - tail_;
    }

    int port_, wake_;
    std::vector<uint8_t> buf_;
    size_t head_ = 0, tail_ = 0;
    int error_ = 0;
    bool stale_ = false;
};

}  // namespace twx

#endif
