// velmora_hostile_scenario NAME: runs one hostile-server scenario in this process and
// prints how the session ended, one "key value" line each, then the session's transcript.
#include <csignal>
#include <cstdio>

#include "tests/velmora/hostile/HostileScenario.h"
#include "velmora/auth/VncOpenSSL.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Before the fake TLS server touches OpenSSL: its first initialisation would otherwise
    // register OpenSSL's clean-up at exit, under a session queue still closing its stream.
    velmora::VncOpenSSLInitialise();
    const hostile::HostileScenario* scenario =
        argc == 2 ? hostile::findHostileScenario(argv[1]) : nullptr;
    if (!scenario) {
        std::fprintf(stderr, "usage: velmora_hostile_scenario NAME (a scenario's name)\n");
        return 2;
    }
    const hostile::HostileOutcome outcome = hostile::runHostileScenario(*scenario, 60.0);
    std::printf("ended %d\nstate %llu\nbell %d\nseconds %.3f\npeak-bytes %llu\n",
                outcome.ended ? 1 : 0, (unsigned long long)outcome.state, outcome.bell ? 1 : 0,
                outcome.seconds, (unsigned long long)outcome.peakBytes);
    std::printf("errors");
    for (int64_t error : outcome.errors) std::printf(" %lld", (long long)error);
    std::printf("\nserver-failure %s\n--\n%s", outcome.serverFailure.c_str(),
                outcome.transcript.c_str());
    return 0;
}
