#pragma once
// Which generated servers are meant for this machine only and which for the local network.
// Managed state `registry` of the server commands.

class ExposureRegistry {
public:
    ExposureRegistry() = default;
};
