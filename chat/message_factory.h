#pragma once
// Creation of an empty message from its full type name ("chat.LoginRequest"),
// shared by the frame decoder and the protobuf request bridge of the local API.

#include <google/protobuf/message.h>

#include <memory>
#include <string_view>

namespace ferrow::protobuf {

// A new, empty message of the named type, or an empty pointer when no message
// type of that name is compiled into the program. Names are case-sensitive and
// include the package. Both schemas (chat, sdk) are always known; so are the
// protobuf library's own types (google.protobuf.*). Safe on any thread.
std::shared_ptr<google::protobuf::Message> create_message(std::string_view type_name);

}  // namespace ferrow::protobuf
