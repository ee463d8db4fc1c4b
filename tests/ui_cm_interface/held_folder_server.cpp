// The file system behind a held folder (held_folder.h): an empty folder
// mounted at argv[1] whose open is held until the test lets it go. A process
// of its own, so that a test that dies while a listing is held still ends:
// the end of its standard input lets the listing go and unmounts, and the
// end of the test process (argv[2]) kills this one, which ends the mount:
// a test thread held in the folder would otherwise keep its process, and
// with it that input, from ever ending.
//
// Standard output: 'm' once mounted, 'r' for each open that reached it, 'c'
// for each folder closed again. Standard input: any byte lets every open
// go; its end does that too, then unmounts and ends the process.
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

std::promise<void> gate;
std::shared_future<void> opened = gate.get_future().share();

void say(char c) {
  while (::write(1, &c, 1) < 0 && errno == EINTR) {
  }
}

void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  struct stat st {};
  st.st_ino = FUSE_ROOT_ID;
  st.st_mode = S_IFDIR | 0755;
  st.st_nlink = 2;
  st.st_uid = ::getuid();
  st.st_gid = ::getgid();
  fuse_reply_attr(req, &st, 0);
}
void lookup(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOENT); }
// The listing's first step: held here (and the one request loop with it, as
// behind a stuck disk) until the test lets it go.
void opendir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  say('r');
  opened.wait();
  fuse_reply_open(req, fi);
}
void readdir(fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info*) { fuse_reply_buf(req, nullptr, 0); }
void releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info*) {
  fuse_reply_err(req, 0);
  say('c');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: held_folder_server MOUNT_POINT TEST_PID\n");
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(std::atol(argv[2]))) return 5;  // the test has ended already
  fuse_lowlevel_ops ops{};
  ops.getattr = getattr;
  ops.lookup = lookup;
  ops.opendir = opendir;
  ops.readdir = readdir;
  ops.releasedir = releasedir;
  char name[] = "held-folder";
  char* args_v[] = {name};
  fuse_args args = FUSE_ARGS_INIT(1, args_v);
  fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!session) return 3;
  if (fuse_session_mount(session, argv[1]) != 0) {
    fuse_session_destroy(session);
    return 4;
  }
  say('m');
  std::thread input([session] {
    bool released = false;
    char c;
    while (::read(0, &c, 1) == 1) {
      if (!released) gate.set_value();
      released = true;
    }
    if (!released) gate.set_value();
    // Unmounting closes the device: the loop's read fails and it ends.
    fuse_session_exit(session);
    fuse_session_unmount(session);
  });
  fuse_session_loop(session);
  input.join();
  fuse_session_destroy(session);
  return 0;
}
