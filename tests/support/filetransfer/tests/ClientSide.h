// The client's side in the fake server's own tests: a bare socket, and the messages a
// correct client sends for an upload, built from the message encoders.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tests/support/filetransfer/FileTransferMessages.h"
#include "tests/support/filetransfer/ServedTree.h"

namespace testsupport::filetransfer {

// Summary, descriptions, data in pieces of `chunk`, completion.
inline std::vector<Bytes> uploadMessages(uint32_t sequence, const ServedTree& tree,
                                         size_t chunk = kUploadChunkSize) {
    Summary s = tree.summary();
    std::vector<Bytes> messages = {
        summaryMessage(sequence, makeSummary(s.totalBytes, s.files, s.directories))};
    for (const auto& item : tree.items) {
        messages.push_back(descriptionMessage(sequence, item.description));
        for (size_t at = 0; at < item.data.size(); at += chunk) {
            Bytes piece(item.data.begin() + at,
                        item.data.begin() + std::min(item.data.size(), at + chunk));
            messages.push_back(fileDataMessage(sequence, piece));
        }
    }
    messages.push_back(completedMessage(sequence));
    return messages;
}

inline Bytes joined(const std::vector<Bytes>& messages) {
    Bytes all;
    for (const auto& m : messages) all.insert(all.end(), m.begin(), m.end());
    return all;
}

class RawClient {
  public:
    explicit RawClient(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawClient() { close(fd_); }

    void send(const Bytes& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // Exactly `count` bytes, or fewer when the server closes or nothing comes for `wait`.
    Bytes receive(size_t count, int waitMs = 5000) {
        Bytes out(count);
        size_t done = 0;
        while (done < count) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, waitMs) <= 0) break;
            ssize_t n = recv(fd_, out.data() + done, count - done, 0);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        out.resize(done);
        return out;
    }
    // One whole server message 30, 32 or 34; empty at the end of the stream.
    Bytes receiveMessage() {
        Bytes head = receive(1);
        if (head.empty()) return {};
        size_t headSize = head[0] == 34 ? 6 : head[0] == 32 ? 16 : 12;
        Bytes rest = receive(headSize - 1);
        head.insert(head.end(), rest.begin(), rest.end());
        if (head.size() < headSize) return head;
        size_t body = head[0] == 34 ? readBe32(head, 2) : readBe32(head, headSize - 4);
        rest = receive(body);
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    }
    // Everything until the server closes (or is silent for `waitMs`).
    Bytes receiveAll(int waitMs = 5000) {
        Bytes all;
        for (;;) {
            Bytes more = receive(65536, waitMs);
            if (more.empty()) return all;
            all.insert(all.end(), more.begin(), more.end());
        }
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

}  // namespace testsupport::filetransfer
