/*
 * Binds the default hooks of VpnOptions to the real folders, elevation check and thread sleep;
 * each forwards to one call and keeps no state, so hooks can be replaced one by one.
 */
#include "client/vpn/vpn_options.h"

#include <thread>

#include "client/paths.h"
#include "client/platform/system.h"

namespace client::vpn {

std::filesystem::path product_wireguard_dir() { return client::wireguard_dir(); }

std::filesystem::path product_config_dir() { return client::data_dir(); }

bool product_is_admin() { return platform::is_admin(); }

std::filesystem::path product_system_dir() { return platform::system_dir(); }

void product_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace client::vpn
