// baseline_server: the yardstick for the ovry servers. Blocking POSIX sockets, one std::thread per
// connection, a 32 KiB read followed by a memchr scan for complete lines (or request heads) and one
// write of every reply the read produced. No library code, so the figures show what the plain
// operating system gives.
//
//   baseline_server ping [--bind ADDR] [--port P]
//       inline PING protocol: "PING" is answered "+PONG", any other line "-ERR unknown command"
//   baseline_server http --root DIR [--bind ADDR] [--port P]
//       HTTP/1.1 GET/HEAD of the files in DIR (no "..", a directory serves index.html), keep-alive
//
// Prints "listening on ADDR:PORT" once it accepts (port 0, the default, picks a free port). Runs
// until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr size_t BufferSize = 32 * 1024;

bool WriteAll(int AHandle, const std::string& AData) {
  size_t done = 0;
  while (done < AData.size()) {
    const ssize_t written = ::send(AHandle, AData.data() + done, AData.size() - done, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

// Reads into the free tail of ABuffer; returns the byte count, 0 at end of stream or on error.
size_t ReadMore(int AHandle, char* ABuffer, size_t AHave) {
  for (;;) {
    const ssize_t length = ::read(AHandle, ABuffer + AHave, BufferSize - AHave);
    if (length < 0 && errno == EINTR) {
      continue;
    }
    return length > 0 ? static_cast<size_t>(length) : 0;
  }
}

void ServePing(int AHandle) {
  char input[BufferSize];
  size_t have = 0;
  std::string output;
  for (;;) {
    const size_t length = ReadMore(AHandle, input, have);
    if (length == 0) {
      break;
    }
    have += length;
    const char* line = input;
    const char* end = input + have;
    while (const char* newline = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)))) {
      size_t size = static_cast<size_t>(newline - line);
      if (size > 0 && line[size - 1] == '\r') {
        --size;
      }
      output += (size == 4 && std::memcmp(line, "PING", 4) == 0) ? "+PONG\r\n" : "-ERR unknown command\r\n";
      line = newline + 1;
    }
    have = static_cast<size_t>(end - line);
    std::memmove(input, line, have);
    if (have == BufferSize) {
      break;  // a line longer than the buffer
    }
    if (!output.empty()) {
      if (!WriteAll(AHandle, output)) {
        break;
      }
      output.clear();
    }
  }
  ::close(AHandle);
}

// Appends the reply to one request head (the request line and headers, without the empty line).
// Returns whether the connection stays open.
bool AnswerHttp(std::string_view AHead, const std::string& ARoot, std::string& VOutput) {
  const size_t lineEnd = AHead.find("\r\n");
  const std::string_view requestLine = AHead.substr(0, lineEnd);
  const size_t first = requestLine.find(' ');
  const size_t second = first == std::string_view::npos ? first : requestLine.find(' ', first + 1);
  if (second == std::string_view::npos) {
    VOutput += "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return false;
  }
  const std::string_view method = requestLine.substr(0, first);
  std::string path(requestLine.substr(first + 1, second - first - 1));
  const bool keepAlive = requestLine.substr(second + 1) == "HTTP/1.1" &&
                         ::strcasestr(std::string(AHead).c_str(), "\r\nConnection: close") == nullptr;
  const char* connection = keepAlive ? "" : "Connection: close\r\n";
  if (method != "GET" && method != "HEAD") {
    VOutput += std::string("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n") + connection + "\r\n";
    return keepAlive;
  }
  path = path.substr(0, path.find('?'));
  if (path.find("..") != std::string::npos) {
    VOutput += std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n") + connection + "\r\n";
    return keepAlive;
  }
  if (path.back() == '/') {
    path += "index.html";
  }
  const int file = ::open((ARoot + path).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (file < 0 || ::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (file >= 0) {
      ::close(file);
    }
    VOutput += std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n") + connection + "\r\n";
    return keepAlive;
  }
  VOutput += "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(info.st_size) +
             "\r\n" + connection + "\r\n";
  if (method == "GET") {
    const size_t start = VOutput.size();
    VOutput.resize(start + static_cast<size_t>(info.st_size));
    const ssize_t length = ::pread(file, VOutput.data() + start, static_cast<size_t>(info.st_size), 0);
    VOutput.resize(start + static_cast<size_t>(length > 0 ? length : 0));
  }
  ::close(file);
  return keepAlive;
}

void ServeHttp(int AHandle, const std::string& ARoot) {
  char input[BufferSize];
  size_t have = 0;
  std::string output;
  bool open = true;
  while (open) {
    const size_t length = ReadMore(AHandle, input, have);
    if (length == 0) {
      break;
    }
    have += length;
    const char* head = input;
    const char* end = input + have;
    while (open) {
      const void* headEnd = ::memmem(head, static_cast<size_t>(end - head), "\r\n\r\n", 4);
      if (headEnd == nullptr) {
        break;
      }
      const auto* stop = static_cast<const char*>(headEnd);
      open = AnswerHttp(std::string_view(head, static_cast<size_t>(stop - head)), ARoot, output);
      head = stop + 4;
    }
    have = static_cast<size_t>(end - head);
    std::memmove(input, head, have);
    open = open && have < BufferSize;
    if (!output.empty()) {
      open = WriteAll(AHandle, output) && open;
      output.clear();
    }
  }
  ::close(AHandle);
}

int Listen(const std::string& AAddress, uint16_t APort) {
  sockaddr_storage address {};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, AAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(APort);
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, AAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(APort);
    size = sizeof *v6;
  } else {
    std::fprintf(stderr, "baseline_server: bad address %s\n", AAddress.c_str());
    return -1;
  }
  const int handle = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (handle < 0 || ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(handle, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(handle, 1024) != 0) {
    std::perror("baseline_server: listen");
    return -1;
  }
  ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &size);
  const uint16_t port = ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  std::printf("listening on %s:%u\n", AAddress.c_str(), static_cast<unsigned>(port));
  std::fflush(stdout);
  return handle;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = "usage: baseline_server ping|http [--root DIR] [--bind ADDR] [--port P]\n";
  if (argc < 2 || (std::strcmp(argv[1], "ping") != 0 && std::strcmp(argv[1], "http") != 0)) {
    std::fputs(usage.c_str(), stderr);
    return 2;
  }
  const bool http = std::strcmp(argv[1], "http") == 0;
  std::string bind = "127.0.0.1";
  std::string root;
  unsigned long port = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--bind") {
      bind = argv[i + 1];
    } else if (option == "--port") {
      port = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (option == "--root") {
      root = argv[i + 1];
    } else {
      std::fputs(usage.c_str(), stderr);
      return 2;
    }
  }
  if ((argc % 2) != 0 || port > 65535 || (http && root.empty())) {
    std::fputs(usage.c_str(), stderr);
    return 2;
  }
  const int listener = Listen(bind, static_cast<uint16_t>(port));
  if (listener < 0) {
    return 1;
  }
  for (;;) {
    const int handle = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (handle < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::usleep(10000);  // out of descriptors or memory: let connections end before trying again
      }
      continue;
    }
    const int on = 1;
    ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (http) {
      std::thread(ServeHttp, handle, root).detach();
    } else {
      std::thread(ServePing, handle).detach();
    }
  }
}
