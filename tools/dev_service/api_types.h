#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace dev_service {

// One HTTP request as the routes see it: no Beast types beyond the server's own file.
struct ApiRequest {
    std::string method;                        // "GET", "POST", ...
    std::string path;                          // without the query
    std::map<std::string, std::string> query;  // decoded
    std::string bearer_token;                  // from "Authorization: Bearer ..."
    std::string body;
};

struct ApiReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
};

// JSON answers in the service's one text form.
ApiReply json_reply(int status, const nlohmann::ordered_json& body);
// {"detail": text}
ApiReply detail_reply(int status, const std::string& text);
// 422 {"detail": [{"loc": [where, field], "msg": text, "type": "value_error"}]}
ApiReply validation_reply(const std::string& field, const std::string& text,
                          const std::string& where = "body");

}  // namespace dev_service
