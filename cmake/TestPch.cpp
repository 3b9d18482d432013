// Only the carrier of the tests' shared precompiled header (see tevalo_add_test).
