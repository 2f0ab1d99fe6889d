// The store the keys benchmarks read: 100 logins, half `Application`, half
// `OAuth`, 40-character tokens, one alias and one default ssh host.
#pragma once

#include <string>

#include "tw-client/src/keys.hpp"

namespace qm::bench {

inline tw::KeyInfo store_of_100() {
  tw::KeyInfo store;
  for (int i = 0; i < 100; ++i) {
    std::string host = "forge-" + std::to_string(i) + ".example";
    if (i % 2 == 0) {
      store.hosts.emplace(host, tw::LoginInfo::Application{"user" + std::to_string(i),
                                                           std::string(40, static_cast<char>('a' + i % 26))});
    } else {
      store.hosts.emplace(host,
                          tw::LoginInfo::OAuth{"user" + std::to_string(i), std::string(40, 'b'), std::string(40, 'c'),
                                               time::OffsetDateTime::from_unix(1800000000 + i)});
    }
  }
  store.aliases.emplace("cb", "forge-1.example");
  store.default_ssh.insert("forge-2.example");
  return store;
}

}  // namespace qm::bench
