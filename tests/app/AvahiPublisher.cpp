// Test helper: publishes one "_rfb._tcp" service through avahi-daemon and changes its TXT
// record on request, which avahi-publish cannot do.
//
//   AvahiPublisher NAME PORT [KEY=VALUE…]
//
// Prints "published" once the daemon has established the service. Then each line read
// from standard input ("KEY=VALUE KEY=VALUE…") replaces the TXT record and prints
// "updated". Exits at the end of its input or when the daemon goes.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

AvahiThreadedPoll* threadedPoll = nullptr;
AvahiEntryGroup* group = nullptr;
std::string name;
uint16_t port = 0;

AvahiStringList* txtFrom(const std::vector<std::string>& items) {
    AvahiStringList* list = nullptr;
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        list = avahi_string_list_add(list, it->c_str());
    return list;
}

void groupChanged(AvahiEntryGroup*, AvahiEntryGroupState state, void*) {
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
        std::printf("published\n");
        std::fflush(stdout);
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) {
        std::fprintf(stderr, "AvahiPublisher: the service could not be published\n");
        std::exit(1);
    }
}

void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
    if (state == AVAHI_CLIENT_FAILURE) {
        std::fprintf(stderr, "AvahiPublisher: %s\n", avahi_strerror(avahi_client_errno(client)));
        std::exit(1);
    }
    if (state != AVAHI_CLIENT_S_RUNNING || group) return;
    const auto* txt = static_cast<std::vector<std::string>*>(context);
    group = avahi_entry_group_new(client, groupChanged, nullptr);
    AvahiStringList* list = txtFrom(*txt);
    if (!group ||
        avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                             AvahiPublishFlags(0), name.c_str(), "_rfb._tcp",
                                             nullptr, nullptr, port, list) < 0 ||
        avahi_entry_group_commit(group) < 0) {
        std::fprintf(stderr, "AvahiPublisher: %s\n", avahi_strerror(avahi_client_errno(client)));
        std::exit(1);
    }
    avahi_string_list_free(list);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: AvahiPublisher NAME PORT [KEY=VALUE…]\n");
        return 2;
    }
    name = argv[1];
    port = static_cast<uint16_t>(std::stoi(argv[2]));
    std::vector<std::string> txt(argv + 3, argv + argc);

    threadedPoll = avahi_threaded_poll_new();
    int error = 0;
    avahi_threaded_poll_lock(threadedPoll);
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(threadedPoll),
                                           AvahiClientFlags(0), clientChanged, &txt, &error);
    avahi_threaded_poll_unlock(threadedPoll);
    if (!client) {
        std::fprintf(stderr, "AvahiPublisher: %s\n", avahi_strerror(error));
        return 1;
    }
    avahi_threaded_poll_start(threadedPoll);

    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::vector<std::string> items;
        for (std::string word; words >> word;) items.push_back(word);
        AvahiStringList* list = txtFrom(items);
        avahi_threaded_poll_lock(threadedPoll);
        const int updated =
            group ? avahi_entry_group_update_service_txt_strlst(
                        group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                        name.c_str(), "_rfb._tcp", nullptr, list)
                  : -1;
        avahi_threaded_poll_unlock(threadedPoll);
        avahi_string_list_free(list);
        std::printf(updated < 0 ? "failed\n" : "updated\n");
        std::fflush(stdout);
    }
    avahi_threaded_poll_stop(threadedPoll);
    avahi_client_free(client);
    avahi_threaded_poll_free(threadedPoll);
    return 0;
}
