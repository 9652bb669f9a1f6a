# Run by the unit in place of the program (a drop-in replaces its ExecStart=), so that all of
# the unit's sandbox is in force: tries every way the program could send or connect, and prints
# one line for each, "NAME: ok" or "NAME: " and the error. The program needs none of them.
# The calls perl has no word for are made by their amd64 numbers.
use strict;
use warnings;
use Fcntl;
use Socket;

my ($port) = @ARGV;
$| = 1;
sub result {
    my ($name, $ok) = @_;
    print "$name: ", ($ok ? "ok" : "$!"), "\n";
}
my $to = sockaddr_in($port, inet_aton('127.0.0.1'));
socket(my $udp, PF_INET, SOCK_DGRAM, 0) or die "socket: $!";
result('sendto', defined send($udp, 'x', 0, $to));
result('sendmsg', syscall(46, fileno($udp), 0, 0) != -1);
result('sendmmsg', syscall(307, fileno($udp), 0, 0, 0) != -1);
result('connect udp', connect($udp, $to));
socket(my $tcp, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
result('connect tcp', connect($tcp, $to));
socket(my $server, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
fcntl($server, F_SETFL, O_NONBLOCK) or die "fcntl: $!";
bind($server, sockaddr_in(0, INADDR_LOOPBACK)) or die "bind: $!";
result('listen', listen($server, 1));
result('accept', accept(my $client, $server));
result('accept4', syscall(288, fileno($server), 0, 0, 0) != -1);
# A ring's requests are not system calls: a ring would send past any filter of calls.
result('io_uring_setup', syscall(425, 1, 0) != -1);
socket(my $own, PF_INET, SOCK_DGRAM, 0) or die "socket: $!";
result('bind own port', bind($own, sockaddr_in($port, INADDR_ANY)));
