/*
 * Binds a loopback TCP socket on a port the kernel picks and serves it from one thread that
 * answers each connection with the fixed bytes. The destructor shuts the socket down so the
 * blocked accept fails and the thread can be joined.
 */
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace velmara::testing {

// Answers every connection with the same bytes once the request's headers are in, then closes it:
// for answers no well-behaved server gives.
class RawAnswerServer {
  public:
    explicit RawAnswerServer(std::string answer) : m_answer(std::move(answer)) {
        // SOCK_CLOEXEC keeps processes the test starts from inheriting the listening socket.
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays 0 from the zeroed address, so the kernel picks one; getsockname then
        // reads it back for base().
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_socket, 8) != 0 ||
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            std::abort();
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~RawAnswerServer() {
        ::shutdown(m_socket, SHUT_RDWR);
        m_thread.join();
        ::close(m_socket);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  private:
    void serve() {
        while (true) {
            int peer = ::accept(m_socket, nullptr, nullptr);
            if (peer < 0)
                return;
            std::string request;
            char buffer[4096];
            // Reads until the blank line that ends the headers, or until the peer closes or
            // errors; any body is left unread.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            (void)::send(peer, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
            ::close(peer);
        }
    }

    std::string m_answer;
    int m_socket = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

} // namespace velmara::testing
