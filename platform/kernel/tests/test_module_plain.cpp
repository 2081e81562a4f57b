// A module without a table of its own that links one which has one: the
// loader must not hand out the other module's entries for it.

extern "C" __attribute__((visibility("default"))) int InitTvrcMsg(int window);

extern "C" __attribute__((visibility("default"))) int StopSubThread(int how) { return InitTvrcMsg(how) * 3; }
