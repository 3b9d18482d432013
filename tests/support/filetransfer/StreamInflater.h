// Inflates one zlib stream fed in pieces, with a cap on what one piece may give, so a
// checker never follows a deflate bomb.
#pragma once

#include <zlib.h>

#include <string>

#include "tests/support/RfbBytes.h"

namespace testsupport::filetransfer {

class StreamInflater {
  public:
    StreamInflater();
    ~StreamInflater();
    StreamInflater(const StreamInflater&) = delete;
    StreamInflater& operator=(const StreamInflater&) = delete;

    // Inflates all of `compressed` into `out` (appending). False with `failure` set on a zlib
    // error, when more than `cap` bytes would come out, or when input is left unused.
    bool inflate(const Bytes& compressed, Bytes& out, size_t cap, std::string& failure);
    // Whether the stream has seen its end (Z_FINISH on the other side).
    bool ended() const { return ended_; }

  private:
    z_stream stream_{};
    bool ended_ = false;
};

}  // namespace testsupport::filetransfer
