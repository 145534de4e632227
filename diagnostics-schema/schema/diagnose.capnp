@0xb12d8a4b3c6f0e91;
# Live diagnostics sent from the helper's connection engine to the desktop application,
# base64-encoded inside the JSON replies. The ids and field positions are the wire format
# shared by both programs: new fields go only at the end of a struct.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("diagnose_schema");

struct ConnectionList {
  entries @0 :List(ConnectionEntry);
}

struct ConnectionEntry {
  connectionId @0 :UInt64;
  snapshotId @1 :UInt64;
  protocol @2 :UInt8;            # 1 tcp, 2 udp
  endpointProtocol @3 :UInt8;    # 0 direct, 1 trojan, 2 ss
  lifecycle @4 :UInt8;           # 1 active, 2 closed
  phase @5 :UInt8;               # 1 accepted ... 7 cancelled
  errorCode @6 :UInt32;
  errorSource @7 :UInt8;         # 0 none, 1 local, 2 remote, 3 keep-alive time-out
  source @8 :Endpoint;
  connectorLocal @9 :Endpoint;
  targetSocket @10 :Endpoint;
  targetPort @11 :UInt16;
  targetDomain @12 :Text;
  sniffedTargetDomain @13 :Text;
  createdAtMs @14 :UInt64;
  lastActivityAtMs @15 :UInt64;
  lastTxAtMs @16 :UInt64;
  lastRxAtMs @17 :UInt64;
  closedAtMs @18 :UInt64;
  connectedAtMs @19 :UInt64;
  firstRxAtMs @20 :UInt64;
  dnsWaitUs @21 :UInt64;
  txBytes @22 :UInt64;
  rxBytes @23 :UInt64;
  txBps @24 :UInt64;
  rxBps @25 :UInt64;
  proxyId @26 :Int64;
  ruleId @27 :Int64;
  errorMessage @28 :Text;
}

struct Endpoint {
  ip @0 :IpAddr;
  port @1 :UInt16;
}

struct IpAddr {
  union {
    unset @0 :Void;
    v4 @1 :UInt32;   # first octet in the most significant byte
    v6 @2 :Data;     # 16 bytes in network order
  }
}

struct FakeDnsList {
  entries @0 :List(FakeDnsEntry);
}

struct FakeDnsEntry {
  fakeIp @0 :IpAddr;
  realIp @1 :IpAddr;
  domain @2 :Text;
}

struct TrafficStats {
  activeConnections @0 :UInt64;
  txBytes @1 :UInt64;
  rxBytes @2 :UInt64;
  txBps @3 :UInt64;
  rxBps @4 :UInt64;
}

struct UrlTestList {
  entries @0 :List(UrlTestEntry);
}

struct UrlTestEntry {
  proxyId @0 :Int64;
  latencyMs @1 :UInt32;   # meaningful only when hasLatency is set
  hasLatency @2 :Bool;
  error @3 :Text;
}

struct SocketList {
  entries @0 :List(SocketEntry);
}

struct SocketEntry {
  protocol @0 :UInt8;     # 1 tcp, 2 udp
  localAddress @1 :Text;
  remoteAddress @2 :Text;
  state @3 :Text;
}
