# Sends 64-byte datagrams to 127.0.0.1 at the port given, at the rate given (0: as fast as it
# can) for the seconds given, or until SIGTERM, then prints how many it sent.
use strict;
use IO::Socket::INET;
use Time::HiRes qw(time sleep);
my ($port, $rate, $seconds) = @ARGV;
my $socket = IO::Socket::INET->new(Proto => 'udp', PeerAddr => "127.0.0.1:$port") or die "socket: $!";
my $payload = 'x' x 63 . "\n";
my $start = time;
my $sent = 0;
$SIG{TERM} = sub { print "$sent\n"; exit 0; };
while ((my $now = time) < $start + $seconds) {
    if ($rate) {
        my $due = int(($now - $start) * $rate);
        while ($sent < $due) { $socket->send($payload); $sent++; }
        sleep 0.001;
    } else {
        for (1 .. 1000) { $socket->send($payload); }
        $sent += 1000;
    }
}
print "$sent\n";
