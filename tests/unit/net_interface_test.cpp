#include "sys/net_interface.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "http/core/peer_address.h"

namespace quillo::sys {
namespace {

sockaddr_storage linkLocal(std::uint32_t scope) {
  sockaddr_storage storage{};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  v6.sin6_family = AF_INET6;
  v6.sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr), 1);
  return storage;
}

// Every interface the system lists is named by its index, and an index past them all by none.
TEST(ZoneName, NamesEachInterfaceByItsIndex) {
  struct if_nameindex* const list = if_nameindex();
  ASSERT_NE(list, nullptr);
  std::uint32_t highest = 0;
  int named = 0;
  for (const struct if_nameindex* i = list; i->if_index != 0; ++i) {
    EXPECT_EQ(zoneName(linkLocal(i->if_index)), i->if_name);
    if (i->if_index > highest) highest = i->if_index;
    ++named;
  }
  if_freenameindex(list);
  EXPECT_GT(named, 0) << "every network namespace has lo";
  EXPECT_EQ(zoneName(linkLocal(highest + 1)), "");
}

TEST(ZoneName, EmptyWithoutAScopeId) {
  EXPECT_EQ(zoneName(linkLocal(0)), "");
  sockaddr_storage v4{};
  v4.ss_family = AF_INET;
  EXPECT_EQ(zoneName(v4), "");
}

// The peer's text as a connection takes it: the looked-up name, else the scope id's number.
TEST(ZoneName, CompletesThePeersText) {
  const unsigned loopback = if_nametoindex("lo");
  ASSERT_NE(loopback, 0u) << "every network namespace has lo";
  const sockaddr_storage named = linkLocal(loopback);
  EXPECT_EQ(http::formatPeerAddress(named, zoneName(named)), "fe80::1%lo");
  const sockaddr_storage unnamed = linkLocal(999999);
  EXPECT_EQ(http::formatPeerAddress(unnamed, zoneName(unnamed)), "fe80::1%999999");
}

}  // namespace
}  // namespace quillo::sys
