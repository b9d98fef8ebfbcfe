/*
 * Builds JSON replies in layers: the detail and validation forms only shape their object and leave
 * status, content type and text conversion to json_reply.
 */
#include "api_types.h"

#include "client/json_text.h"

namespace dev_service {

ApiReply json_reply(int status, const nlohmann::ordered_json& body) {
    return ApiReply{status, "application/json", client::to_json_text(body)};
}

ApiReply detail_reply(int status, const std::string& text) {
    return json_reply(status, {{"detail", text}});
}

ApiReply validation_reply(const std::string& field, const std::string& text,
                          const std::string& where) {
    nlohmann::ordered_json item = {{"loc", {where, field}}, {"msg", text}, {"type", "value_error"}};
    // The explicit array keeps detail a list although it holds one item.
    return json_reply(422, {{"detail", nlohmann::ordered_json::array({item})}});
}

}  // namespace dev_service
