/* An independent client for checking the fake server: libvncclient connects to
 * 127.0.0.1:PORT, authenticates with the one security type the server offers (the user name
 * from the command line, the password from LVC_PASSWORD), reads ServerInit and prints
 * "connected <desktop name>"; exit 0 on success, 1 otherwise.
 *   lvcclient PORT [USER] */
#include <rfb/rfbclient.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* user = "";
static const char* password = "";

static rfbCredential* credential(rfbClient* client, int type) {
    (void)client;
    (void)type;
    rfbCredential* c = calloc(1, sizeof *c);
    c->userCredential.username = strdup(user);
    c->userCredential.password = strdup(password);
    return c;
}

static char* vncPassword(rfbClient* client) {
    (void)client;
    return strdup(password);
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (argc > 2) user = argv[2];
    if (getenv("LVC_PASSWORD")) password = getenv("LVC_PASSWORD");
    rfbClient* client = rfbGetClient(8, 3, 4);
    free(client->serverHost);
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = atoi(argv[1]);
    client->GetCredential = credential;
    client->GetPassword = vncPassword;
    int ac = 1;
    if (!rfbInitClient(client, &ac, argv)) { /* frees the client */
        printf("failed\n");
        return 1;
    }
    printf("connected %s\n", client->desktopName);
    fflush(stdout);
    free(client->frameBuffer); /* the application's, not freed by the clean-up */
    rfbClientCleanup(client);
    return 0;
}
