"""Anonymous FTP server for tests: python3 ftp_server.py HOST PORT ROOT

Its greeting is a multi-line 220 reply with a line that carries no code, as FTP allows.
"""
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

BANNER = ("OvryCore test FTP server, anonymous login only.\r\n"
          "The list: no uploads\r\n"
          "  bye")


def main():
    host, port, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root)
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.banner = BANNER
    server = FTPServer((host, port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
