#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/banner/picture.h"

namespace client::api {

inline constexpr const char* DEFAULT_BANNER_IMAGE_PATH = "/api/content/banner/image";
inline constexpr double BANNER_DOWNLOAD_TIMEOUT = 10.0;
// A banner is a few hundred kilobytes; a larger download is dropped like an undecodable one.
inline constexpr std::size_t MAX_PICTURE_BYTES = 8u << 20;

// GET /content/ad-banner, answered as it arrived; a failed request gives a disabled banner
// (enabled false, empty link and picture) instead of an ApiError.
nlohmann::ordered_json get_ad_banner();

struct AdBannerOptions {
    // Seconds for connecting and, separately, for each wait for data of the picture download.
    double download_timeout = BANNER_DOWNLOAD_TIMEOUT;
    // The folder the fallback pictures are looked up under; app_root() when unset.
    std::optional<std::filesystem::path> root;
};

struct AdBannerResult {
    std::optional<DecodedPicture> picture;  // nothing: no banner to show
    std::string link;                       // "" when there is no link
};

// The installed pictures tried when the download fails, in order.
std::vector<std::filesystem::path> ad_banner_fallback_files(const std::filesystem::path& root);

// Where the banner picture is fetched from: an address beginning with "http" as it is, anything
// else appended to the service's origin (base without its trailing "/api").
std::string banner_picture_url(const std::string& base, const std::string& image_path);

// The banner's picture and link. Runs on a worker thread: it blocks on the network and decodes
// with `decode`, which must not touch the GUI. A picture that cannot be fetched or decoded falls
// back to the installed files.
AdBannerResult load_ad_banner_image(const PictureDecoder& decode,
                                    const AdBannerOptions& options = {});

}  // namespace client::api
