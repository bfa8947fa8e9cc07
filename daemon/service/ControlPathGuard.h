#pragma once
// Keeps connections out of the control socket's folder: a virtual port's link
// there could take the socket's place, and the daemon would lose its clients.

#include <string>

namespace kovrel {

// Why a connection may not be named `name`, or empty when it may: the name
// lies in `socket_path`'s folder (or is that folder), as written or once the
// symbolic links among its folders are followed.
std::string control_path_refusal(const std::string& name, const std::string& socket_path);

}  // namespace kovrel
