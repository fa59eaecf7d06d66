/*
 * Finds out on POSIX whether a port is taken by opening short-lived sockets on it, and separately
 * who holds it by reading Linux's /proc. The probing side binds an address and port, for TCP also
 * listens, and reduces the outcome to one yes or no. The holder side takes two steps: the kernel's
 * socket tables give the inodes bound to the port, then the descriptors of the running processes
 * are searched for a link to one of them. The two sides share no state, so a port can be in use
 * while its holder stays unknown.
 */
#include "platform/port_probe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace orlo::platform {
namespace {

// Closes a descriptor on every path.
class Fd {
  public:
    explicit Fd(int fd) : m_fd(fd) {}
    // Two owners would close the same number twice, and by then it may belong to a descriptor
    // another thread has just opened.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }

  private:
    int m_fd;
};

// Binds (and for TCP listens) one probe socket; true only when the system answers "in use".
bool probe(int family, Transport transport, const sockaddr *address, socklen_t length) {
    const int type = transport == Transport::tcp ? SOCK_STREAM : SOCK_DGRAM;
    Fd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    // Having no socket at all, for instance without IPv6 support, says nothing about the port, so
    // it counts as not in use.
    if (fd.get() < 0) {
        return false;
    }
    int on = 1;
    if (transport == Transport::tcp) {
        // As the server's own listeners do: a port whose last connections wait out their
        // close is free for a new listener.
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (family == AF_INET6) {
        // The IPv4 side is probed on its own.
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // UDP probes get no reuse option, so for them the bind alone settles the answer.
    if (::bind(fd.get(), address, length) != 0) {
        return errno == EADDRINUSE;
    }
    // With reuse allowed on both sides, a bound socket that is not listening yet is found
    // only by listening.
    if (transport == Transport::tcp && ::listen(fd.get(), 1) != 0) {
        return errno == EADDRINUSE;
    }
    return false;
}

// Takes the address in host order, as INADDR_LOOPBACK and INADDR_ANY are defined, and converts it
// and the port to network order.
bool probe_ipv4(Transport transport, std::uint32_t host_address, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host_address);
    return probe(AF_INET, transport, reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

bool probe_ipv6_any(Transport transport, std::uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    return probe(AF_INET6, transport, reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

// Socket inodes of the kernel's table `file` with local port `port`; for TCP only listeners.
void collect_inodes(const char *file, Transport transport, std::uint16_t port,
                    std::set<std::string> &inodes) {
    // A table that cannot be opened makes the reads below fail and adds no inode.
    std::ifstream table(file);
    std::string line;
    std::getline(table, line); // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) {
            continue;
        }
        // The local column is address:port in hex: "0100007F:1F90" gives 0x1F90, which is port
        // 8080.
        const unsigned long local_port = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        // 0A is the kernel's listen state. Accepted connections carry the same local port and
        // would otherwise match too.
        const bool listening = state == "0A";
        if (local_port == port && inode != "0" && (transport == Transport::udp || listening)) {
            // Kept in the exact form readlink gives for a socket descriptor, such as
            // "socket:[12345]", so that port_holder can compare whole strings.
            inodes.insert("socket:[" + inode + "]");
        }
    }
}

// Prefers the file name behind the exe link; comm is the fallback when the link cannot be read,
// and the kernel cuts that name to 15 characters.
std::string program_of(const std::string &pid) {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/" + pid + "/exe", error);
    if (!error && !exe.filename().empty()) {
        return exe.filename().string();
    }
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Picks process ids and descriptor numbers out of directory listings, which also hold entries such
// as "." and "..".
bool all_digits(const char *text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

bool port_in_use(Transport transport, ListenAddress address, std::uint16_t port) {
    if (address == ListenAddress::loopback) {
        return probe_ipv4(transport, INADDR_LOOPBACK, port);
    }
    return probe_ipv4(transport, INADDR_ANY, port) || probe_ipv6_any(transport, port);
}

// Never answers reserved: a bind refused for lack of privilege is not EADDRINUSE and so comes out
// as free.
PortState port_state(Transport transport, ListenAddress address, std::uint16_t port) {
    return port_in_use(transport, address, port) ? PortState::in_use : PortState::free;
}

void set_port_table_lookup(PortTableLookup lookup) { (void)lookup; }

std::optional<PortHolder> port_holder(Transport transport, std::uint16_t port) {
    std::set<std::string> inodes;
    if (transport == Transport::tcp) {
        collect_inodes("/proc/net/tcp", transport, port, inodes);
        // An IPv6 socket is listed only in tcp6, even when it takes IPv4 connections as well.
        collect_inodes("/proc/net/tcp6", transport, port, inodes);
    } else {
        collect_inodes("/proc/net/udp", transport, port, inodes);
        collect_inodes("/proc/net/udp6", transport, port, inodes);
    }
    if (inodes.empty()) {
        return std::nullopt;
    }
    // Each process's descriptors name their sockets by inode; only those this user may look
    // at can be matched.
    DIR *processes = ::opendir("/proc");
    if (processes == nullptr) {
        return std::nullopt;
    }
    std::optional<PortHolder> found;
    // Ends at the first match, so a socket shared by several processes is reported for whichever
    // one /proc lists first.
    while (!found) {
        const dirent *process = ::readdir(processes);
        if (process == nullptr) {
            break;
        }
        if (!all_digits(process->d_name)) {
            continue;
        }
        const std::string pid = process->d_name;
        const std::string fd_dir = "/proc/" + pid + "/fd";
        DIR *fds = ::opendir(fd_dir.c_str());
        if (fds == nullptr) {
            continue;
        }
        while (const dirent *fd = ::readdir(fds)) {
            if (!all_digits(fd->d_name)) {
                continue;
            }
            char target[64];
            const std::string link = fd_dir + "/" + fd->d_name;
            const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            // readlink writes no terminator, so the string is built from the returned length.
            if (length > 0 && inodes.count(std::string(target, static_cast<std::size_t>(length)))) {
                found = PortHolder{program_of(pid), std::strtoull(pid.c_str(), nullptr, 10)};
                // Leaves only the inner loop, so that fds is still closed; the outer loop then
                // ends because found is set.
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(processes);
    return found;
}

} // namespace orlo::platform
