/* A tiny LibVNCServer server that announces any RFB 3.x version and logs the input events
 * it receives, one line each, on stdout.
 *   tsrv PORT MINOR [SECONDS] [PASSWORD]
 * Prints "listening PORT" once it accepts connections. */
#include <rfb/rfb.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void pointer(int mask, int x, int y, rfbClientPtr client) {
    printf("ptr %d %d %d\n", mask, x, y);
    fflush(stdout);
    rfbDefaultPtrAddEvent(mask, x, y, client);
}

static void key(rfbBool down, rfbKeySym sym, rfbClientPtr client) {
    (void)client;
    printf("key %d 0x%x\n", down, (unsigned)sym);
    fflush(stdout);
}

/* Type 9 is UltraVNC's 4-byte SetServerInput to LibVNCServer, which has read that much when
 * it calls this; a client of a server that announced Apple's 3.888 or 3.889 means Apple's
 * 16-byte automatic-updates request by it. Its other 12 bytes are read here: left in the
 * stream they would be taken for a bad SetPixelFormat (and the client dropped), so whether
 * the keys typed before it arrived would depend on when the client sent it. */
static void appleAutomaticUpdates(rfbClientPtr client, int status) {
    (void)status;
    char rest[12];
    if (rfbReadExact(client, rest, sizeof rest) <= 0) {
        rfbCloseClient(client);
        return;
    }
    printf("automatic-updates %s\n", (unsigned char)rest[0] == 0xFF ? "off" : "on");
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: tsrv PORT MINOR [SECONDS] [PASSWORD]\n");
        return 2;
    }
    rfbScreenInfoPtr screen = rfbGetScreen(&argc, argv, 320, 200, 8, 3, 4);
    screen->frameBuffer = calloc(320 * 200, 4);
    screen->port = atoi(argv[1]);
    screen->ipv6port = 0;
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    screen->protocolMajorVersion = 3;
    screen->protocolMinorVersion = atoi(argv[2]);
    screen->ptrAddEvent = pointer;
    screen->kbdAddEvent = key;
    if (screen->protocolMinorVersion == 888 || screen->protocolMinorVersion == 889)
        screen->setServerInput = appleAutomaticUpdates;
    static char* passwords[2];
    if (argc > 4) {
        passwords[0] = argv[4];
        screen->authPasswdData = passwords;
        screen->passwordCheck = rfbCheckPasswordByList;
    }
    rfbInitServer(screen);
    if (screen->listenSock < 0) return 2;
    printf("listening %d\n", screen->port);
    fflush(stdout);
    for (time_t end = time(0) + (argc > 3 ? atol(argv[3]) : 30); time(0) < end;)
        rfbProcessEvents(screen, 100000);
    char* frameBuffer = screen->frameBuffer;
    rfbScreenCleanup(screen);
    free(frameBuffer);
    return 0;
}
