#pragma once

#include <stdexcept>

namespace client::vpn {

// wireguard.exe is in none of the places searched.
class WireGuardNotFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The user declined the UAC prompt.
class ElevationDeclined : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace client::vpn
