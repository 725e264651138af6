/* The benchmark's floor: the least a client must do to fetch what ftp-get
 * fetches. Blocking sockets, no event loop, no threads and one buffer; it
 * sends exactly the commands ftp-get sends, in the same order (USER, PASS,
 * then TYPE I, PASV and RETR for every file, then QUIT), and reads every
 * data connection with plain read and write into the file.
 *
 *   ftp-limit HOST PORT USER PASSWORD REMOTE LOCAL
 *   ftp-limit --list NAMES HOST PORT USER PASSWORD FOLDER
 *
 * The arguments are those of ftp-get (passive mode only). HOST is a dotted
 * address. Exit status: 0 when every file arrived; 1 with one line on
 * stderr on the first failure; 2 for a wrong command line. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kBufferSize = 1 << 17, kLineSize = 8192 };

static char buffer[kBufferSize];

/* The control connection and what has been read of it but not yet used. */
static int control = -1;
static char pending[kLineSize];
static size_t pendingCount;
static struct in_addr server;

static void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("ftp-limit: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

static int Connect(unsigned short port) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr = server;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (const struct sockaddr*)&address, sizeof address) != 0)
    Fail("connect to port %u: %s", port, strerror(errno));
  return fd;
}

/* One line of the control connection, without its CR LF, into line. */
static void ReadLine(char* line) {
  for (;;) {
    char* end = memchr(pending, '\n', pendingCount);
    if (end != NULL) {
      size_t length = (size_t)(end - pending);
      const size_t used = length + 1;
      if (length > 0 && pending[length - 1] == '\r') --length;
      memcpy(line, pending, length);
      line[length] = '\0';
      memmove(pending, pending + used, pendingCount - used);
      pendingCount -= used;
      return;
    }
    if (pendingCount == sizeof pending) Fail("reply line too long");
    const ssize_t n = read(control, pending + pendingCount, sizeof pending - pendingCount);
    if (n <= 0) Fail("the server closed the control connection");
    pendingCount += (size_t)n;
  }
}

/* The code of the next whole reply; its last line is left in line. */
static int ReadReply(char* line) {
  ReadLine(line);
  if (strlen(line) < 3) Fail("not a reply: %s", line);
  if (line[3] == '-') {
    char code[5] = {line[0], line[1], line[2], ' ', '\0'};
    do
      ReadLine(line);
    while (strncmp(line, code, 4) != 0);
  }
  return atoi(line);
}

static void Send(const char* command, const char* argument) {
  char text[kLineSize];
  const int length = snprintf(text, sizeof text, "%s%s%s\r\n", command, argument ? " " : "",
                              argument ? argument : "");
  if (length < 0 || (size_t)length >= sizeof text) Fail("command too long");
  if (write(control, text, (size_t)length) != length) Fail("write: %s", strerror(errno));
}

/* Sends a command and fails unless its reply has the wanted first digit. */
static void Command(const char* command, const char* argument, char digit, char* line) {
  Send(command, argument);
  ReadReply(line);
  if (line[0] != digit) Fail("%s: %s", command, line);
}

/* The data port of a 227 reply: the last two of its six numbers. */
static unsigned short PassivePort(const char* reply) {
  for (const char* at = reply + 3; *at != '\0'; ++at) {
    unsigned n[6];
    if (*at >= '0' && *at <= '9' &&
        sscanf(at, "%u,%u,%u,%u,%u,%u", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) == 6)
      return (unsigned short)(n[4] * 256 + n[5]);
  }
  Fail("no port in %s", reply);
  return 0;
}

static void Retrieve(const char* remote, const char* local) {
  char line[kLineSize];
  Command("TYPE", "I", '2', line);
  Command("PASV", NULL, '2', line);
  const int data = Connect(PassivePort(line));
  Command("RETR", remote, '1', line);
  const int file = open(local, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (file < 0) Fail("%s: %s", local, strerror(errno));
  for (;;) {
    const ssize_t n = read(data, buffer, sizeof buffer);
    if (n < 0) Fail("%s: read: %s", remote, strerror(errno));
    if (n == 0) break;
    if (write(file, buffer, (size_t)n) != n) Fail("%s: write: %s", local, strerror(errno));
  }
  close(data);
  if (close(file) != 0) Fail("%s: %s", local, strerror(errno));
  ReadReply(line);
  if (line[0] != '2') Fail("%s: %s", remote, line);
}

static const char* BaseName(const char* name) {
  const char* slash = strrchr(name, '/');
  return slash != NULL ? slash + 1 : name;
}

int main(int argc, char** argv) {
  const char* names = NULL;
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "--list") == 0) {
    names = argv[2];
    first = 3;
  }
  if (argc - first != (names != NULL ? 5 : 6)) {
    fputs(
        "usage: ftp-limit HOST PORT USER PASSWORD REMOTE LOCAL\n"
        "       ftp-limit --list NAMES HOST PORT USER PASSWORD FOLDER\n",
        stderr);
    return 2;
  }
  char** arg = argv + first;
  if (inet_pton(AF_INET, arg[0], &server) != 1) Fail("not a dotted address: %s", arg[0]);

  char line[kLineSize];
  control = Connect((unsigned short)atoi(arg[1]));
  if (ReadReply(line) != 220) Fail("greeting: %s", line);
  Send("USER", arg[2]);
  if (ReadReply(line) == 331) Command("PASS", arg[3], '2', line);
  if (line[0] != '2') Fail("login: %s", line);

  if (names == NULL) {
    Retrieve(arg[4], arg[5]);
  } else {
    FILE* list = fopen(names, "r");
    if (list == NULL) Fail("cannot read %s", names);
    char name[kLineSize];
    char local[2 * kLineSize];
    while (fgets(name, sizeof name, list) != NULL) {
      name[strcspn(name, "\r\n")] = '\0';
      if (name[0] == '\0') continue;
      snprintf(local, sizeof local, "%s/%s", arg[4], BaseName(name));
      Retrieve(name, local);
    }
    fclose(list);
  }
  Send("QUIT", NULL);
  close(control);
  return 0;
}
