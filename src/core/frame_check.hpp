// The reader's framing state machine, with no Python dependency: what to read
// next and whether the bytes read so far make a frame. The caller does the
// reads; this only judges them, so a damaged or partial frame never raises.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/wire.hpp"

namespace twx {

class FrameReader {
  public:
    enum class Step {
        HuntByte,   // read 1 byte and look for the start byte
        HeaderRest, // read the 3 header bytes after a found start byte
        Header,     // read a whole 4-byte header
        Body,       // read the payload and the end byte
    };

    // In step at first: the next byte on the line is expected to open a frame.
    Step next() const { return step_; }
    size_t want() const {
        switch (step_) {
            case Step::HuntByte: return 1;
            case Step::HeaderRest: return kHeaderLength - 1;
            case Step::Header: return kHeaderLength;
            case Step::Body: return static_cast<size_t>(length_) + 1;
        }
        return 0;
    }
    bool in_sync() const { return in_sync_; }
    uint16_t header_word() const { return word_; }
    int length() const { return length_; }
    // The header just fed had all four bytes and opened with the start byte,
    // so its word can be unpacked; its length byte may still be refused.
    bool header_complete() const { return header_complete_; }

    // Feeds the bytes one read returned for the current step. Returns true when
    // they complete a frame: its payload is then the first length() bytes of
    // the body just fed.
    bool feed(const uint8_t *data, size_t n) {
        header_complete_ = false;
        switch (step_) {
            case Step::HuntByte:
                if (n == 1 && data[0] == kStartByte) {
                    header_[0] = kStartByte;
                    step_ = Step::HeaderRest;
                }
                return false;
            case Step::HeaderRest:
                for (size_t i = 0; i < n && i < static_cast<size_t>(kHeaderLength - 1); ++i) header_[1 + i] = data[i];
                return take_header(n + 1);
            case Step::Header:
                for (size_t i = 0; i < n && i < static_cast<size_t>(kHeaderLength); ++i) header_[i] = data[i];
                return take_header(n);
            case Step::Body:
                if (n < static_cast<size_t>(length_) + 1 || data[length_] != kEndByte) return resync();
                // A delivered frame puts the reader back in step.
                in_sync_ = true;
                step_ = Step::Header;
                return true;
        }
        return false;
    }

    // Anything that went wrong outside the framing (a failed dispatch, a read
    // error) loses step as well.
    bool resync() {
        in_sync_ = false;
        step_ = Step::HuntByte;
        return false;
    }

  private:
    bool take_header(size_t got) {
        if (got != static_cast<size_t>(kHeaderLength) || header_[0] != kStartByte) return resync();
        word_ = static_cast<uint16_t>(header_[1] | (header_[2] << 8));
        length_ = header_[3];
        header_complete_ = true;
        if (length_ > kMaxPayloadSize) return resync();
        step_ = Step::Body;
        return false;
    }

    Step step_ = Step::Header;
    bool in_sync_ = true;
    uint8_t header_[kHeaderLength] = {0, 0, 0, 0};
    uint16_t word_ = 0;
    int length_ = 0;
    bool header_complete_ = false;
};

}  // namespace twx
