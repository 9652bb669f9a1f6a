# Binds a UDP socket to the port given, on every IPv4 address, and fails when it cannot.
use IO::Socket::INET;
IO::Socket::INET->new(Proto => 'udp', LocalPort => $ARGV[0]) or exit 1;
