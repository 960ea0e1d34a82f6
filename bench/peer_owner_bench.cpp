// The cost of finding who is on the other end of an accepted loopback
// connection, with many other connections open on the machine: the kernel
// asked for that one socket, against the tables of all TCP sockets read
// where netlink is refused. Arguments: other connections (200), calls (2000).
#include "LocalPeer.h"
#include "NoNetlink.h"

#include <QHostAddress>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct rConnection
{
    int Connecting = -1;
    int Accepted = -1;
};

int listener(quint16 &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 512) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("listener");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    return fd;
}

rConnection connectTo(int server, quint16 port)
{
    rConnection connection;
    connection.Connecting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connection.Connecting < 0
        || connect(connection.Connecting, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || (connection.Accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
        std::perror("connection");
        std::exit(1);
    }
    return connection;
}

QHostAddress endpoint(int fd, bool peer, quint16 &port)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if ((peer ? getpeername : getsockname)(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("address");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    return QHostAddress(ntohl(address.sin_addr.s_addr));
}

// Microseconds per call, and whether every call named this process's user.
double perCall(int calls, const QHostAddress &peer, quint16 peerPort, const QHostAddress &local, quint16 localPort,
               bool &allFound)
{
    allFound = true;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        const std::optional<uid_t> owner = LoopbackPeerOwner(peer, peerPort, local, localPort);
        allFound = allFound && owner && *owner == geteuid();
    }
    const std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / calls;
}

} // namespace

int main(int argc, char **argv)
{
    const int others = argc > 1 ? std::atoi(argv[1]) : 200;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
    quint16 port = 0;
    const int server = listener(port);
    std::vector<rConnection> connections;
    for (int i = 0; i < others + 1; ++i)
        connections.push_back(connectTo(server, port));

    // The last one is the connection the client has just accepted.
    quint16 peerPort = 0;
    quint16 localPort = 0;
    const QHostAddress peer = endpoint(connections.back().Accepted, true, peerPort);
    const QHostAddress local = endpoint(connections.back().Accepted, false, localPort);

    bool kernelFound = false;
    bool tablesFound = false;
    double tables = 0;
    perCall(calls / 10 + 1, peer, peerPort, local, localPort, kernelFound);
    const double kernel = perCall(calls, peer, peerPort, local, localPort, kernelFound);
    if (!kvtest::withoutNetlink([&] { tables = perCall(calls, peer, peerPort, local, localPort, tablesFound); })) {
        std::fprintf(stderr, "this system cannot refuse a thread its netlink sockets\n");
        return 1;
    }
    std::printf("loopback peer owner, %d other loopback connections open, %d calls each\n", others, calls);
    std::printf("  kernel (sock_diag):   %9.1f us per call%s\n", kernel, kernelFound ? "" : "  (owner NOT found)");
    std::printf("  tables (/proc/net):   %9.1f us per call%s\n", tables, tablesFound ? "" : "  (owner NOT found)");
    std::printf("  tables / kernel:      %9.1f\n", tables / kernel);
    for (const rConnection &connection : connections) {
        close(connection.Connecting);
        close(connection.Accepted);
    }
    close(server);
    return kernelFound && tablesFound ? 0 : 1;
}
