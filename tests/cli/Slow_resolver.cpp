// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into a program under test (LD_PRELOAD): a name resolver that hangs for names
// under .slow.test, as one whose name server never answers. Every other name goes to
// the system's own getaddrinfo.

#include <chrono>
#include <cstring>
#include <thread>

#include <dlfcn.h>
#include <netdb.h>

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res)
{
    const char* suffix = ".slow.test";
    const std::size_t n = node ? std::strlen(node) : 0, s = std::strlen(suffix);
    if (n > s && std::strcmp(node + n - s, suffix) == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(20));
        return EAI_AGAIN;
    }
    using real_type = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static const auto real = reinterpret_cast<real_type>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real ? real(node, service, hints, res) : EAI_FAIL;
}
