// The hardware address of a network interface, for the checks that refuse a connection to
// this computer itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

using TVOMACAddress = std::array<uint8_t, 6>;

// The six-byte address of the interface `name`. "en0" and "en1" (the names the saved screens
// know from the Mac) stand for the first and second interface, by index, that is not the
// loopback and has an address; any other name is the interface's own. Nullopt when no such
// interface exists or it has no hardware address; no name means "en0".
std::optional<TVOMACAddress> interfaceMACAddress(const std::optional<std::string>& name = {});
