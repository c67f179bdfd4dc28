// ovry: the command-line tool built on the library.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "Command.h"

namespace ovry::tool {

const std::vector<TCommand>& Commands() {
  static const std::vector<TCommand> commands = {
      {"demo", "ovry demo", "show the library at work on loopback", &RunDemo},
      {"connect", "ovry connect [-6] [--connect-timeout MS] [--read-timeout MS] [--socks [USER@]HOST:PORT]... [--socks-version 4|4a|5] [TLS] [--log FILE] [--simlog FILE] [--throttle BITS_PER_SECOND] HOST PORT",
       "send standard input line by line, print the lines received\n"
       "      --socks goes through a SOCKS proxy, repeated for a chain (the first one nearest);\n"
       "        an IPv6 HOST in brackets; the password is read from OVRY_SOCKS_PASSWORD, never an\n"
       "        argument; --socks-version defaults to 5 (also for cmd, get and listen)", &RunConnect},
      {"cmd", "ovry cmd [-6] [--connect-timeout MS] [--read-timeout MS] [--expect CODES] [--socks [USER@]HOST:PORT]... [--socks-version 4|4a|5] [TLS|--starttls] [--log FILE] [--simlog FILE] [--throttle BITS_PER_SECOND] HOST PORT COMMAND...",
       "read the greeting, send each command, print the numeric replies (their control\n"
       "      characters as \\xNN or \\t)\n"
       "      (--read-timeout defaults to 30000; a reply of more than 1000 lines or a line of more\n"
       "      than 1024 bytes ends the conversation with status 1)\n"
       "      --starttls upgrades to TLS after the STARTTLS or AUTH TLS command (sent first when none is\n"
       "        given) once the server answers 220 or 234; any other answer ends with status 1", &RunCmd},
      {"get", "ovry get [-6] [--connect-timeout MS] [--read-timeout MS] [--socks [USER@]HOST:PORT]... [--socks-version 4|4a|5] [TLS] [--progress|--no-progress] [--log FILE] [--simlog FILE] [--throttle BITS_PER_SECOND] HOST PORT",
       "print everything the peer sends until it closes, as it comes\n"
       "      (status 1 when the peer stays silent for --read-timeout, resets the connection or ends\n"
       "      TLS without close_notify); --progress shows bytes, rate and\n"
       "      time on standard error, redrawn up to ten times a second, and a summary line (the default\n"
       "      when standard error is a terminal)\n"
       "      TLS: --tls [--cafile F] [--insecure] [--servername NAME] (connect, cmd, get): verify the\n"
       "        server against F (else the system's store) and NAME (else HOST); --insecure verifies\n"
       "        nothing; the handshake follows the SOCKS tunnel\n"
       "      connect, cmd and get try every IPv6 and IPv4 address of HOST (Happy Eyeballs) unless\n"
       "        -6 keeps them to IPv6; an address as HOST (::1, [::1]) goes over its own version", &RunGet},
      {"listen", "ovry listen [--accept-timeout MS] [--read-timeout MS] [--bind ADDR] [--socks [USER@]HOST:PORT] [--socks-version 4|4a|5] [--log FILE] [--simlog FILE] [--throttle BITS_PER_SECOND] [PEER-HOST] PORT",
       "wait for one connection, then relay standard input and output like connect\n"
       "      prints \"listening on ADDRESS:PORT\" (through --socks the address the proxy offers,\n"
       "        to hand to the peer; PEER-HOST:PORT is the peer it is to expect) and\n"
       "        \"connection from ADDRESS:PORT\" on standard error; status 1 when none comes in\n"
       "        --accept-timeout (default no limit)", &RunListen},
      {"serve", "ovry serve echo|ping|http|smtp [--root DIR] [--maildir DIR] [--max-size BYTES] [--bind ADDR[:PORT]]... [--port P] [--pool N] [--max-connections N] [--idle-timeout MS] [--backlog N] [--tls-cert F --tls-key F] [--log FILE] [--simlog FILE] [--throttle BITS_PER_SECOND]",
       "serve lines, PING, files or SMTP mail until SIGINT or SIGTERM\n"
       "      --pool N keeps N threads ready for reuse; a connection beyond them still gets a thread\n"
       "        of its own, so --max-connections N is what bounds connections and threads\n"
       "      --idle-timeout MS closes a connection that takes longer for a request line or head\n"
       "        (the wait of an idle connection included) or whose send makes no progress that long;\n"
       "        0: no limit; default 60000, for smtp 300000\n"
       "      --backlog N queues N connects not yet accepted (default 4096, at most somaxconn);\n"
       "        the open-file soft limit is raised to the hard limit at start\n"
       "      smtp holds the --maildir directory open while it runs (a renamed or replaced\n"
       "        directory keeps receiving); it removes .tmp- files older than a day at start\n"
       "      --tls-cert F --tls-key F (PEM) serve TLS; smtp offers STARTTLS instead\n"
       "      --simlog FILE records each connection in FILE.1, FILE.2, ... in the order they come", &RunServe},
      {"replay", "ovry replay FILE | ovry replay --check FILE [-6] [--connect-timeout MS] [--read-timeout MS] HOST PORT",
       "show a recorded session (a --simlog file): each block's direction, length and bytes\n"
       "      (\\r \\n \\t \\\\ \\xNN for the others); --check sends what it sent to HOST PORT and reports\n"
       "      the first difference from what came back then (status 1; --read-timeout, default 10000,\n"
       "      also bounds each send)\n"
       "      --log FILE (\"-\": standard error) logs every block as text, --simlog FILE records them byte\n"
       "      for byte, --throttle BITS_PER_SECOND slows both directions (0: not at all); files are\n"
       "      created readable by their owner only", &RunReplay},
      {"ping", "ovry ping [-6] [-c COUNT] [-i SECONDS] [-W SECONDS] [-t TTL] [-s SIZE] [-q] HOST",
       "send ICMP echo requests one after another and print the replies as iputils ping does\n"
       "      each request waits up to -W seconds (default 10) for its reply, and the next one starts\n"
       "        -i seconds (default 1) after it; -c stops after COUNT, SIGINT or SIGTERM earlier, and\n"
       "        the statistics follow either way; -t TTL (default 64); -s SIZE data bytes (8 to\n"
       "        1032, default 56, the 8-byte send time included); -q prints only the statistics\n"
       "      uses a raw socket, or a ping socket when the process lacks CAP_NET_RAW (allowed by\n"
       "        net.ipv4.ping_group_range); status 0 when a reply came, 1 when none did", &RunPing},
      {"traceroute", "ovry traceroute [-6] [-m MAXHOPS] [-q QUERIES] [-w SECONDS] [-n] HOST",
       "print the routers on the way to HOST, found with ICMP echo requests, as traceroute -I does\n"
       "      -m hops at most (default 30); -q requests per hop (default 3); -w seconds to wait for\n"
       "        each (default 5); -n prints addresses without looking their names up; !H !N !P !X\n"
       "        mark host, network, protocol and administratively prohibited unreachable replies", &RunTraceroute},
      {"udp", "ovry udp send [-6] [--wait MS] [--socks [USER@]HOST:PORT] HOST PORT [TEXT] | ovry udp serve [--port P] [--bind ADDR[:PORT]]... [--echo]",
       "send: TEXT (or standard input) as one datagram; with --wait print the reply datagram,\n"
       "        status 1 when none comes within MS (a refusal by the peer's host is an error too)\n"
       "      serve: prints \"listening on ADDRESS:PORT\" per binding, then \"ADDRESS:PORT LENGTH: TEXT\"\n"
       "        per datagram (bytes outside printable ASCII escaped); --echo sends each one back;\n"
       "        until SIGINT or SIGTERM", &RunUdp},
      {"mcast", "ovry mcast send [--ttl N] [--loop] [--bind ADDR] GROUP PORT [TEXT] | ovry mcast listen [--bind ADDR]... [--count N] GROUP PORT",
       "send: TEXT (or standard input) as one datagram to the group (224.0.0.0/4 or ff00::/8);\n"
       "        --ttl is the time to live / hop limit (default 1, 0: this host only), --loop also\n"
       "        delivers it to this host, --bind picks the source address\n"
       "      listen: joins the group on the interface of each --bind address (default: the\n"
       "        system's choice), prints \"listening on GROUP:PORT\" and each datagram as udp serve\n"
       "        does, until N datagrams came (--count), SIGINT or SIGTERM", &RunMcast},
  };
  return commands;
}

namespace {

// The caller picks the stream: standard output when help was asked for, so that it can be piped,
// and standard error when the command is missing.
void PrintHelp(std::FILE* AOut) {
  std::fprintf(AOut, "usage: ovry [--version] [--help] COMMAND [ARGS...]\n\ncommands:\n");
  for (const auto& command : Commands()) {
    // The format indents only the first line of a summary, by six spaces. The following lines
    // carry their own indentation inside the table's strings, so a change of the width here has to
    // be made there too.
    std::fprintf(AOut, "  %s\n      %s\n", command.Usage, command.Summary);
  }
}

}  // namespace
}  // namespace ovry::tool

// Handles the options of the tool itself, then looks the first argument up in Commands and hands
// the rest to that command's function. The function's return value becomes the exit status.
// Exceptions end here: a TUsageError gives ExitUsage, any other std::exception gives ExitFailure,
// each with a message on standard error.
int main(int argc, char** argv) {
  using namespace ovry::tool;
  // By default, writing to a connection or pipe whose reader has gone kills the process with
  // SIGPIPE. Ignored, the write fails with EPIPE instead, and the code that wrote can report the
  // error or drop just that connection. The setting holds for the whole process, so it is made
  // before any command can start a thread.
  std::signal(SIGPIPE, SIG_IGN);
  // Has to come before argv[1] is read, which is a null pointer when the tool is started without
  // arguments.
  if (argc < 2) {
    PrintHelp(stderr);
    return ExitUsage;
  }
  const std::string name = argv[1];
  // Recognized only as the first argument. In "ovry get --version" the name is get, and the option
  // is left to that command.
  if (name == "--version") {
    std::printf("ovry %s\n", OVRY_VERSION);
    return ExitOK;
  }
  if (name == "--help" || name == "-h") {
    PrintHelp(stdout);
    return ExitOK;
  }
  for (const auto& command : Commands()) {
    // The whole name has to match, case included: neither "Get" nor "trace" finds an entry. Once
    // one matches, every path below returns, so the loop never goes on to a later entry.
    if (name != command.Name) {
      continue;
    }
    // Only the word right after the command counts, so "ovry ping --help" prints the help of ping,
    // while in "ovry ping -6 --help" the arguments go to RunPing as they are. The argc test comes
    // first because argv[2] is null without a further argument, and a std::string cannot be made
    // from null.
    if (argc > 2 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h")) {
      std::printf("usage: %s\n  %s\n", command.Usage, command.Summary);
      return ExitOK;
    }
    try {
      // Leaves out the program and command names: "ovry udp send h 9" has an argc of 5 and passes
      // send, h and 9. With an argc of 2 both ends are equal and the command gets an empty list.
      // The call has to stay inside the try, since the commands report malformed arguments by
      // throwing.
      return command.Run(TArgs(argv + 2, argv + argc));
    } catch (const TUsageError& E) {
      // The arguments were wrong, so the synopsis of this one command follows the message; the
      // long summary is left to --help.
      std::fprintf(stderr, "ovry %s: %s\nusage: %s\n", command.Name, E.Message.c_str(), command.Usage);
      return ExitUsage;
    } catch (const std::exception& E) {
      // Here the synopsis is left out, as the trouble is not reported as one of usage. The
      // separate status lets a script tell a failed run from a mistyped command line.
      std::fprintf(stderr, "ovry %s: %s\n", command.Name, ErrorText(E).c_str());
      return ExitFailure;
    }
  }
  // Reached only when no entry matched. The general usage line is enough here; the full list,
  // which would push the message off the screen, is left to --help.
  std::fprintf(stderr, "ovry: unknown command '%s'\nusage: ovry [--version] [--help] COMMAND [ARGS...]\n", name.c_str());
  return ExitUsage;
}
