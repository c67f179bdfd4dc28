/*
 * Defines the core library's messages as compile-time constants, each pairing its own identifier,
 * spelled out as a string, with its English text. Because the constants are inline, the whole
 * program shares one object per entry, so the pointers that CoreResourceStrings hands out refer to
 * the same objects that raise sites name. A new entry therefore needs a second step: a place in
 * that function's list matching its place here. Texts holding %s or %d form a contract with their
 * raise sites, so a rewording or a translation has to keep the number, kind and order of the
 * placeholders.
 */
#pragma once

#include <span>

#include "ovry/rtl/ResourceString.h"

namespace ovry {

// The message table of the core library: every text that its components raise or log, by name.
// A raise site reads the text when it raises (LoadResString, or LoadResFormat for the templates
// with %s / %d), so a translation installed with SetResourceStrings takes effect at once. The table
// is exported whole: some entries (RSBufferIsEmpty, RSCannotAllocateSocket, RSFibersNotSupported,
// RSTransparentProxyCyclic, ...) are not raised by the core itself and serve the packages built on
// it. The socket layer's own messages are in ovry/platform/OvResourceStrings.h.

// Byte buffer, I/O handlers, connections and intercepts.
inline constexpr TResourceString RSNotEnoughDataInBuffer{"RSNotEnoughDataInBuffer",
                                                         "Not enough data in buffer. (%d/%d)"};
// Has no placeholders, unlike the entry above with its two counts, so the limit of 2147483647
// bytes does not show in the message.
inline constexpr TResourceString RSTooMuchDataInBuffer{"RSTooMuchDataInBuffer", "Too much data in buffer."};
// The wording rules out only a capacity below the size. With 100 bytes held, a capacity of 99
// breaks the rule and 100 does not.
inline constexpr TResourceString RSCapacityTooSmall{"RSCapacityTooSmall", "Capacity cannot be smaller than Size."};
inline constexpr TResourceString RSBufferIsEmpty{"RSBufferIsEmpty", "No bytes in buffer."};
inline constexpr TResourceString RSBufferRangeError{"RSBufferRangeError", "Index out of bounds."};
inline constexpr TResourceString RSBufferMissingTerminator{"RSBufferMissingTerminator",
                                                           "Buffer terminator must be specified."};
inline constexpr TResourceString RSBufferInvalidStartPos{"RSBufferInvalidStartPos",
                                                         "Buffer start position is invalid."};
// The escaped quotes are part of the text and make an empty name or stray spaces visible. With the
// argument a.txt the message reads: File "a.txt" not found.
inline constexpr TResourceString RSFileNotFound{"RSFileNotFound", "File \"%s\" not found"};
inline constexpr TResourceString RSNotConnected{"RSNotConnected", "Not Connected"};
inline constexpr TResourceString RSObjectTypeNotSupported{"RSObjectTypeNotSupported", "Object type not supported."};
inline constexpr TResourceString RSOvNoDataToRead{"RSOvNoDataToRead", "No data to read."};
// EOvReadTimeout, the class raised with this text, derives directly from EOvException, so a
// handler for EOvTCPConnectionError does not catch it.
inline constexpr TResourceString RSReadTimeout{"RSReadTimeout", "Read timed out."};
// Concerns how many times a line was tried for, while the next entry concerns how long one line
// grew. The exception classes for the two limits are separate as well, so callers can tell them
// apart.
inline constexpr TResourceString RSReadLnWaitMaxAttemptsExceeded{"RSReadLnWaitMaxAttemptsExceeded",
                                                                 "Max line read attempts exceeded."};
inline constexpr TResourceString RSReadLnMaxLineLengthExceeded{"RSReadLnMaxLineLengthExceeded",
                                                               "Max line length exceeded."};
// LargeStream and True are code names inside the sentence. A translation has to leave them as they
// are, or the reader cannot find the setting.
inline constexpr TResourceString RSRequiresLargeStream{"RSRequiresLargeStream",
                                                       "Set LargeStream to True to send streams greater than 2GB"};
inline constexpr TResourceString RSDataTooLarge{"RSDataTooLarge", "Data is too large for stream"};
// Counts lines, not bytes: it belongs to the limit on a capture, while
// RSReadLnMaxLineLengthExceeded belongs to the length of a single line.
inline constexpr TResourceString RSMaximumNumberOfCaptureLineExceeded{"RSMaximumNumberOfCaptureLineExceeded",
                                                                      "Maximum number of line allowed exceeded"};
inline constexpr TResourceString RSIOHandlerCannotChange{"RSIOHandlerCannotChange",
                                                         "Cannot change a connected IOHandler."};
// The argument is the type's name as text and lands in mid-sentence, so it is passed without
// punctuation of its own.
inline constexpr TResourceString RSIOHandlerTypeNotInstalled{"RSIOHandlerTypeNotInstalled",
                                                             "No IOHandler of type %s is installed."};
inline constexpr TResourceString RSInterceptIsDifferent{"RSInterceptIsDifferent",
                                                        "The IOHandler already has a different Intercept assigned"};
// The argument comes before the colon, so the message opens with whatever text the raise site
// supplies. A translation that moves %s away from the start changes what log readers see first.
inline constexpr TResourceString RSInterceptCircularLink{"RSInterceptCircularLink",
                                                         "%s: Circular links are not allowed"};
// EOvConnectTimeout and EOvConnectException are siblings under EOvException. Code that treats a
// connect time-out like other connect failures has to catch both.
inline constexpr TResourceString RSConnectTimeout{"RSConnectTimeout", "Connect timed out."};
inline constexpr TResourceString RSAcceptTimeout{"RSAcceptTimeout", "Accept timed out."};
inline constexpr TResourceString RSAlreadyConnected{"RSAlreadyConnected", "Already connected."};
inline constexpr TResourceString RSCannotAllocateSocket{"RSCannotAllocateSocket", "Cannot allocate socket."};
inline constexpr TResourceString RSInvalidIPAddress{"RSInvalidIPAddress", "Invalid IP Address"};
inline constexpr TResourceString RSStreamProxyNoStack{"RSStreamProxyNoStack",
                                                      "A Stack has not been created for converting the data type."};

// Replies, servers, threads and schedulers.
inline constexpr TResourceString RSReplyInvalidCode{"RSReplyInvalidCode", "Reply Code is not valid: %s"};
// Both reply-code texts take the code as %s, so it is passed as text even when it looks like a
// number: "250" gives "Reply Code already exists: 250".
inline constexpr TResourceString RSReplyCodeAlreadyExists{"RSReplyCodeAlreadyExists", "Reply Code already exists: %s"};
inline constexpr TResourceString RSThreadSchedulerThreadRequired{"RSThreadSchedulerThreadRequired",
                                                                 "Thread must be specified for the scheduler."};
inline constexpr TResourceString RSNoOnExecute{"RSNoOnExecute", "You must have an OnExecute event."};
// Loop is a property name and stays untranslated, as does ThreadName in the next entry. Each has
// its own text because the message tells the user which property was refused.
inline constexpr TResourceString RSThreadComponentLoopAlreadyRunning{
    "RSThreadComponentLoopAlreadyRunning", "Cannot set Loop property when the Thread is already running."};
inline constexpr TResourceString RSThreadComponentThreadNameAlreadyRunning{
    "RSThreadComponentThreadNameAlreadyRunning", "Cannot set ThreadName when the Thread is already running."};
inline constexpr TResourceString RSThreadComponentNoThread{"RSThreadComponentNoThread",
                                                           "The thread component has no thread."};
inline constexpr TResourceString RSThreadComponentRestartOnOwnThread{
    "RSThreadComponentRestartOnOwnThread", "Cannot restart a terminated thread from the thread itself."};
inline constexpr TResourceString RSTCPServerSchedulerAlreadyActive{
    "RSTCPServerSchedulerAlreadyActive", "Cannot change the scheduler while the server is Active."};
// The key starts with a single S after the R, exactly like the identifier. A translation that
// refers to this entry by name has to use the same spelling.
inline constexpr TResourceString RSchedMaxThreadEx{"RSchedMaxThreadEx",
                                                   "The maximum number of threads for this scheduler is exceeded."};
// TerminateAndWaitFor and FreeAndTerminate are code names, to be kept as they stand when the
// sentence is translated.
inline constexpr TResourceString RSThreadTerminateAndWaitFor{
    "RSThreadTerminateAndWaitFor", "Cannot call TerminateAndWaitFor on FreeAndTerminate threads"};
inline constexpr TResourceString RSTerminateThreadTimeout{"RSTerminateThreadTimeout", "Terminate Thread Timeout"};
// Close in sense to RSNoOnExecute and RSNoCommandHandlerFound but a separate key, so changing or
// translating one of the three leaves the others as they were.
inline constexpr TResourceString RSNoExecuteSpecified{"RSNoExecuteSpecified", "No execute handler found."};
inline constexpr TResourceString RSNoCommandHandlerFound{"RSNoCommandHandlerFound", "No command handler found."};
inline constexpr TResourceString RSCannotPerformTaskWhileServerIsActive{"RSCannotPerformTaskWhileServerIsActive",
                                                                        "Cannot perform task while server is active."};
inline constexpr TResourceString RSThreadClassNotSpecified{"RSThreadClassNotSpecified", "Thread Class Not Specified."};
inline constexpr TResourceString RSNoCreateListeningThread{"RSNoCreateListeningThread",
                                                           "Cannot create listening thread."};
inline constexpr TResourceString RSCannotUseNonSocketIOHandler{"RSCannotUseNonSocketIOHandler",
                                                               "Cannot use a non-socket IOHandler"};
inline constexpr TResourceString RSFibersNotSupported{"RSFibersNotSupported",
                                                      "Fibers are not supported on this system."};

// Proxies, UDP, multicast and connection logging.
inline constexpr TResourceString RSTransparentProxyCyclic{"RSTransparentProxyCyclic",
                                                          "Transparent Proxy Cyclic error."};
inline constexpr TResourceString RSTransparentProxyCannotBind{"RSTransparentProxyCannotBind",
                                                              "Transparent proxy cannot bind."};
inline constexpr TResourceString RSTransparentProxyCanNotSupportUDP{"RSTransparentProxyCanNotSupportUDP",
                                                                    "UDP Not supported by this proxy."};
inline constexpr TResourceString RSUDPMustUseProxyOpen{"RSUDPMustUseProxyOpen", "You must use proxyOpen"};
inline constexpr TResourceString RSSocksUDPNotSupported{"RSSocksUDPNotSupported",
                                                        "UDP is not support in this SOCKS version."};
// This text and the next two follow the wording of the SOCKS 4 rejection replies 91, 92 and 93, in
// that order. SOCKS 5 has its own reply numbers, whose texts start at RSSocksServerGeneralError.
inline constexpr TResourceString RSSocksRequestFailed{"RSSocksRequestFailed", "Request rejected or failed."};
inline constexpr TResourceString RSSocksRequestServerFailed{"RSSocksRequestServerFailed",
                                                            "Request rejected because SOCKS server cannot connect."};
// In SOCKS 4 the server may ask the identd service on the client's machine who owns the
// connection. This text is for the case where that answer differs from the user id sent in the
// request.
inline constexpr TResourceString RSSocksRequestIdentFailed{
    "RSSocksRequestIdentFailed", "Request rejected because the client program and identd report different user-ids."};
inline constexpr TResourceString RSSocksUnknownError{"RSSocksUnknownError", "Unknown socks error."};
inline constexpr TResourceString RSSocksServerRespondError{"RSSocksServerRespondError",
                                                           "Socks server did not respond."};
inline constexpr TResourceString RSSocksAuthMethodError{"RSSocksAuthMethodError",
                                                        "Invalid socks authentication method."};
inline constexpr TResourceString RSSocksAuthError{"RSSocksAuthError", "Authentication error to socks server."};
// From here to RSSocksServerAddressError the wording follows the SOCKS 5 reply codes 1 to 8 in
// order. Code 5, for example, corresponds to "Connection refused." and code 8 to "Address type not
// supported."
inline constexpr TResourceString RSSocksServerGeneralError{"RSSocksServerGeneralError",
                                                           "General SOCKS server failure."};
inline constexpr TResourceString RSSocksServerPermissionError{"RSSocksServerPermissionError",
                                                              "Connection not allowed by ruleset."};
// Describes the path from the SOCKS server to the target, not from this machine to the proxy. The
// same holds for the host-unreachable and connection-refused texts below.
inline constexpr TResourceString RSSocksServerNetUnreachableError{"RSSocksServerNetUnreachableError",
                                                                  "Network unreachable."};
inline constexpr TResourceString RSSocksServerHostUnreachableError{"RSSocksServerHostUnreachableError",
                                                                   "Host unreachable."};
inline constexpr TResourceString RSSocksServerConnectionRefusedError{"RSSocksServerConnectionRefusedError",
                                                                     "Connection refused."};
inline constexpr TResourceString RSSocksServerTTLExpiredError{"RSSocksServerTTLExpiredError", "TTL expired."};
inline constexpr TResourceString RSSocksServerCommandError{"RSSocksServerCommandError", "Command not supported."};
inline constexpr TResourceString RSSocksServerAddressError{"RSSocksServerAddressError", "Address type not supported."};
// SOCKS 5 sends a host name's length in one byte, hence the bound: 255 bytes fit and 256 do not.
// Only the actual length is an argument. The 255 is fixed text and has to be edited by hand if the
// limit in the code ever changes.
inline constexpr TResourceString RSSocksHostNameTooLong{"RSSocksHostNameTooLong",
                                                        "Host name of %d bytes is too long for SOCKS (at most 255)."};
// SOCKS 4 marks the end of the user id with a NUL byte, and its 4a extension does the same for the
// host name. An embedded NUL would end the field early, and the server would read the rest as
// something else.
inline constexpr TResourceString RSSocksNulCharacter{"RSSocksNulCharacter",
                                                     "SOCKS user name, password and host name cannot hold a NUL character."};
inline constexpr TResourceString RSNoBindingsSpecified{"RSNoBindingsSpecified", "No bindings specified."};
// In IPv4 a multicast address has a first octet from 224 to 239, and in IPv6 its first byte is FF.
// An ordinary host address is valid in itself but still falls under this text.
inline constexpr TResourceString RSIPMCastInvalidMulticastAddress{
    "RSIPMCastInvalidMulticastAddress", "The supplied IP address is not a valid multicast address."};
inline constexpr TResourceString RSIPMCastNotSupportedOnWin32{"RSIPMCastNotSupportedOnWin32",
                                                              "This function is not supported on Win32."};
// The zero is fixed text, not a placeholder, so this entry is read without arguments.
inline constexpr TResourceString RSIPMCastReceiveError0{"RSIPMCastReceiveError0", "IP Broadcast Receive Error = 0."};
// Datagrams that cannot be received whole.
inline constexpr TResourceString RSUDPDatagramTruncated{"RSUDPDatagramTruncated",
                                                        "Datagram truncated (received %d of %d bytes)"};
// Concerns a buffer with no space at all. A datagram that arrives but is larger than the buffer
// belongs to the entry above, which reports both sizes.
inline constexpr TResourceString RSUDPReceiveBufferEmpty{"RSUDPReceiveBufferEmpty",
                                                         "The receive buffer has no room for a datagram."};
inline constexpr TResourceString RSLogConnected{"RSLogConnected", "Connected."};
inline constexpr TResourceString RSLogDisconnected{"RSLogDisconnected", "Disconnected."};
// This and the next two are visible tokens for line-break characters. They hold no control
// characters themselves, so putting them into a log line does not split it.
inline constexpr TResourceString RSLogEOL{"RSLogEOL", "<EOL>"};
inline constexpr TResourceString RSLogCR{"RSLogCR", "<CR>"};
inline constexpr TResourceString RSLogLF{"RSLogLF", "<LF>"};
// The trailing space separates the label from what follows it and must survive editing. "Recv ",
// "Sent " and "Stat " are all five characters long, so the text after them lines up in a
// fixed-width log. A translation of unequal length loses that alignment.
inline constexpr TResourceString RSLogRecv{"RSLogRecv", "Recv "};
inline constexpr TResourceString RSLogSent{"RSLogSent", "Sent "};
inline constexpr TResourceString RSLogStat{"RSLogStat", "Stat "};
// Filename is the property's name and stays as it is in translations.
inline constexpr TResourceString RSLogFileAlreadyOpen{"RSLogFileAlreadyOpen",
                                                      "Unable to set Filename while log file is open."};
// Stream transports and simulation-log files.
inline constexpr TResourceString RSStreamError{"RSStreamError", "Stream error"};
inline constexpr TResourceString RSTCPStreamHasNoSize{"RSTCPStreamHasNoSize", "A TCP stream has no size"};
// Takes the log's name, the record number and a reason, in that order. The six entries below are
// written as reasons for the last %s, which is why they start in lower case and have no full stop.
// With a.log, 3 and RSSimLogUnknownTag the result is "Simulation log a.log, record 3: unknown
// tag".
inline constexpr TResourceString RSSimLogRecordError{"RSSimLogRecordError", "Simulation log %s, record %d: %s"};
inline constexpr TResourceString RSSimLogTruncated{"RSSimLogTruncated", "the file ends inside the record"};
inline constexpr TResourceString RSSimLogBadHeader{"RSSimLogBadHeader", "the header line is malformed"};
inline constexpr TResourceString RSSimLogUnknownTag{"RSSimLogUnknownTag", "unknown tag"};
// Both ends of the range are included. A length of 0 is valid and means an empty record, while -1,
// 2147483648 and text that is not a number all fall under this reason. The upper bound is the
// largest signed 32-bit value, the same as the byte buffer's limit.
inline constexpr TResourceString RSSimLogBadLength{"RSSimLogBadLength", "the length is no number from 0 to 2147483647"};
// CR LF is spelled in letters here. The text holds no control characters, so the composed message
// stays on one line.
inline constexpr TResourceString RSSimLogNoRecordEnd{"RSSimLogNoRecordEnd", "the record does not end in CR LF"};
inline constexpr TResourceString RSSimLogNotLine{"RSSimLogNotLine", "a line record holds a byte that is not printable"};

// ICMP and ICMPv6 replies: the echo client's failures and the text of each message type and code.
inline constexpr TResourceString RSICMPTimeout{"RSICMPTimeout", "Timeout"};
inline constexpr TResourceString RSICMPNotEnoughtBytes{"RSICMPNotEnoughtBytes", "Not enough bytes received"};
inline constexpr TResourceString RSICMPNonEchoResponse{"RSICMPNonEchoResponse", "Non-echo type response received"};
inline constexpr TResourceString RSICMPEcho{"RSICMPEcho", "Echo"};
// From here to RSICMPPrecedenceCutoffInEffect the texts follow the codes 0 to 15 of the ICMPv4
// "destination unreachable" message in order, so code 3 is the port text and code 4 the
// fragmentation text. The semicolon closing this and the next two entries is part of the text, and
// a comparison with the message has to include it.
inline constexpr TResourceString RSICMPNetUnreachable{"RSICMPNetUnreachable", "net unreachable;"};
inline constexpr TResourceString RSICMPHostUnreachable{"RSICMPHostUnreachable", "host unreachable;"};
inline constexpr TResourceString RSICMPProtUnreachable{"RSICMPProtUnreachable", "protocol unreachable;"};
inline constexpr TResourceString RSICMPPortUnreachable{"RSICMPPortUnreachable", "Port Unreachable"};
// In IPv4 a router reports this when a packet is too large for the next link and may not be split.
// IPv6 has a message type of its own for that case, see RSICMPPacketTooBig.
inline constexpr TResourceString RSICMPFragmentNeeded{"RSICMPFragmentNeeded",
                                                      "Fragmentation Needed and Don't Fragment was Set"};
inline constexpr TResourceString RSICMPSourceRouteFailed{"RSICMPSourceRouteFailed", "Source Route Failed"};
inline constexpr TResourceString RSICMPDestNetUnknown{"RSICMPDestNetUnknown", "Destination Network Unknown"};
inline constexpr TResourceString RSICMPDestHostUnknown{"RSICMPDestHostUnknown", "Destination Host Unknown"};
inline constexpr TResourceString RSICMPSourceIsolated{"RSICMPSourceIsolated", "Source Host Isolated"};
inline constexpr TResourceString RSICMPDestNetProhibitted{
    "RSICMPDestNetProhibitted", "Communication with Destination Network is Administratively Prohibited"};
inline constexpr TResourceString RSICMPDestHostProhibitted{
    "RSICMPDestHostProhibitted", "Communication with Destination Host is Administratively Prohibited"};
inline constexpr TResourceString RSICMPTOSNetUnreach{"RSICMPTOSNetUnreach",
                                                     "Destination Network Unreachable for Type of Service"};
inline constexpr TResourceString RSICMPTOSHostUnreach{"RSICMPTOSHostUnreach",
                                                      "Destination Host Unreachable for Type of Service"};
inline constexpr TResourceString RSICMPAdminProhibitted{"RSICMPAdminProhibitted",
                                                        "Communication Administratively Prohibited"};
inline constexpr TResourceString RSICMPHostPrecViolation{"RSICMPHostPrecViolation", "Host Precedence Violation"};
inline constexpr TResourceString RSICMPPrecedenceCutoffInEffect{"RSICMPPrecedenceCutoffInEffect",
                                                                "Precedence cutoff in effect"};
// Starts the texts worded for ICMPv6 "destination unreachable". These four correspond to its codes
// 0, 1, 5 and 6, so a code cannot be turned into an entry by counting lines, as the unbroken IPv4
// run might suggest.
inline constexpr TResourceString RSICMPNoRouteToDest{"RSICMPNoRouteToDest", "no route to destination"};
inline constexpr TResourceString RSICMPAAdminDestProhibitted{
    "RSICMPAAdminDestProhibitted", "communication with destination administratively prohibited"};
inline constexpr TResourceString RSICMPSourceFilterFailed{"RSICMPSourceFilterFailed",
                                                          "source address failed ingress/egress policy"};
inline constexpr TResourceString RSICMPRejectRoutToDest{"RSICMPRejectRoutToDest", "reject route to destination"};
// The MTU travels as a 32-bit field in network byte order and has to be converted before it is
// formatted. An MTU of 1280 gives "Packet Too Big (MTU = 1280)", while the same bytes left
// unconverted on a little-endian machine would print 327680.
inline constexpr TResourceString RSICMPPacketTooBig{"RSICMPPacketTooBig", "Packet Too Big (MTU = %d)"};
// IPv4 speaks of time to live and IPv6 of a hop limit for the same event, so each has its own
// text. The reassembly text below names neither and suits both.
inline constexpr TResourceString RSICMPTTLExceeded{"RSICMPTTLExceeded", "time to live exceeded in transit"};
inline constexpr TResourceString RSICMPHopLimitExceeded{"RSICMPHopLimitExceeded", "hop limit exceeded in transit"};
inline constexpr TResourceString RSICMPFragAsmExceeded{"RSICMPFragAsmExceeded", "fragment reassembly time exceeded."};
// The offset is the position, in bytes, within the packet that caused the error, not within the
// ICMP message. This is the IPv4 form. The next three entries match codes 0, 1 and 2 of the ICMPv6
// message.
inline constexpr TResourceString RSICMPParamError{"RSICMPParamError", "Parameter Problem (offset %d)"};
inline constexpr TResourceString RSICMPParamHeader{"RSICMPParamHeader",
                                                   "erroneous header field encountered (offset %d)"};
// In the fixed IPv6 header the Next Header field is byte 6, counted from 0, so an unknown protocol
// named there gives "unrecognized Next Header type encountered (offset 6)".
inline constexpr TResourceString RSICMPParamNextHeader{"RSICMPParamNextHeader",
                                                       "unrecognized Next Header type encountered (offset %d)"};
inline constexpr TResourceString RSICMPUnrecognizedOpt{"RSICMPUnrecognizedOpt",
                                                       "unrecognized IPv6 option encountered (offset %d)"};
inline constexpr TResourceString RSICMPSourceQuenchMsg{"RSICMPSourceQuenchMsg", "Source Quench Message"};
// The four redirect texts follow the ICMPv4 redirect codes 0 to 3: network, host, then the same
// two again limited to one type of service.
inline constexpr TResourceString RSICMPRedirNet{"RSICMPRedirNet", "Redirect datagrams for the Network."};
inline constexpr TResourceString RSICMPRedirHost{"RSICMPRedirHost", "Redirect datagrams for the Host."};
inline constexpr TResourceString RSICMPRedirTOSNet{"RSICMPRedirTOSNet",
                                                   "Redirect datagrams for the Type of Service and Network."};
inline constexpr TResourceString RSICMPRedirTOSHost{"RSICMPRedirTOSHost",
                                                    "Redirect datagrams for the Type of Service and Host."};
inline constexpr TResourceString RSICMPTimeStamp{"RSICMPTimeStamp", "Timestamp"};
inline constexpr TResourceString RSICMPInfoRequest{"RSICMPInfoRequest", "Information Request"};
inline constexpr TResourceString RSICMPMaskRequest{"RSICMPMaskRequest", "Address Mask Request"};
// This and the next entry match codes 0 and 1 of the ICMP traceroute message. The first reports
// success, so not every text in this group describes a failure.
inline constexpr TResourceString RSICMPTracePacketForwarded{"RSICMPTracePacketForwarded",
                                                            "Outbound Packet successfully forwarded"};
inline constexpr TResourceString RSICMPTraceNoRoute{"RSICMPTraceNoRoute",
                                                    "No route for Outbound Packet; packet discarded"};
// From here to RSICMPConvUnknownMandatoryTransportOptionPresent the twelve texts follow the codes
// 0 to 11 of the ICMP datagram conversion error in order. Code 8, for example, is the port
// conversion text.
inline constexpr TResourceString RSICMPConvUnknownUnspecError{"RSICMPConvUnknownUnspecError",
                                                              "Unknown/unspecified error"};
inline constexpr TResourceString RSICMPConvDontConvOptPresent{"RSICMPConvDontConvOptPresent",
                                                              "Don't Convert option present"};
inline constexpr TResourceString RSICMPConvUnknownMandOptPresent{"RSICMPConvUnknownMandOptPresent",
                                                                 "Unknown mandatory option present"};
inline constexpr TResourceString RSICMPConvKnownUnsupportedOptionPresent{"RSICMPConvKnownUnsupportedOptionPresent",
                                                                         "Known unsupported option present"};
inline constexpr TResourceString RSICMPConvUnsupportedTransportProtocol{"RSICMPConvUnsupportedTransportProtocol",
                                                                        "Unsupported transport protocol"};
inline constexpr TResourceString RSICMPConvOverallLengthExceeded{"RSICMPConvOverallLengthExceeded",
                                                                 "Overall length exceeded"};
inline constexpr TResourceString RSICMPConvIPHeaderLengthExceeded{"RSICMPConvIPHeaderLengthExceeded",
                                                                  "IP header length exceeded"};
// The IPv4 header holds the protocol number in 8 bits, so 256 is the first value that cannot be
// carried over. The identifier ends in _255 because an identifier cannot contain the > sign.
inline constexpr TResourceString RSICMPConvTransportProtocol_255{"RSICMPConvTransportProtocol_255",
                                                                 "Transport protocol > 255"};
inline constexpr TResourceString RSICMPConvPortConversionOutOfRange{"RSICMPConvPortConversionOutOfRange",
                                                                    "Port conversion out of range"};
inline constexpr TResourceString RSICMPConvTransportHeaderLengthExceeded{"RSICMPConvTransportHeaderLengthExceeded",
                                                                         "Transport header length exceeded"};
inline constexpr TResourceString RSICMPConv32BitRolloverMissingAndACKSet{"RSICMPConv32BitRolloverMissingAndACKSet",
                                                                         "32 Bit Rollover missing and ACK set"};
inline constexpr TResourceString RSICMPConvUnknownMandatoryTransportOptionPresent{
    "RSICMPConvUnknownMandatoryTransportOptionPresent", "Unknown mandatory transport option present"};
inline constexpr TResourceString RSICMPMobileHostRedirect{"RSICMPMobileHostRedirect", "Mobile Host Redirect"};
inline constexpr TResourceString RSICMPIPv6WhereAreYou{"RSICMPIPv6WhereAreYou", "IPv6 Where-Are-You"};
inline constexpr TResourceString RSICMPIPv6IAmHere{"RSICMPIPv6IAmHere", "IPv6 I-Am-Here"};
inline constexpr TResourceString RSICMPMobReg{"RSICMPMobReg", "Mobile Registration Request"};
// SKIP is the name of a key-management protocol, not the verb, and should not be translated.
inline constexpr TResourceString RSICMPSKIP{"RSICMPSKIP", "SKIP"};
// The six security texts down to RSICMPSecNeedAuthorization follow the codes 0 to 5 of the ICMP
// security failures message in order.
inline constexpr TResourceString RSICMPSecBadSPI{"RSICMPSecBadSPI", "Bad SPI"};
inline constexpr TResourceString RSICMPSecAuthenticationFailed{"RSICMPSecAuthenticationFailed",
                                                               "Authentication Failed"};
inline constexpr TResourceString RSICMPSecDecompressionFailed{"RSICMPSecDecompressionFailed", "Decompression Failed"};
inline constexpr TResourceString RSICMPSecDecryptionFailed{"RSICMPSecDecryptionFailed", "Decryption Failed"};
inline constexpr TResourceString RSICMPSecNeedAuthentication{"RSICMPSecNeedAuthentication", "Need Authentication"};
inline constexpr TResourceString RSICMPSecNeedAuthorization{"RSICMPSecNeedAuthorization", "Need Authorization"};
// Raw sockets, packet records and builders.
inline constexpr TResourceString RSRawIPHeaderLength{"RSRawIPHeaderLength", "Invalid IPv4 header length: %d bytes"};
// By its wording only values below zero are refused. An index of 0 is the start of the data and is
// valid.
inline constexpr TResourceString RSRawNegativeIndex{"RSRawNegativeIndex", "Negative start index: %d"};
// The payload size comes first and the limit second. Both are numbers, so swapping them still
// formats without complaint and yields a misleading message. For a 16-bit field it could read "A
// payload of 70000 bytes does not fit the length field (at most 65535)".
inline constexpr TResourceString RSRawLengthTooLarge{"RSRawLengthTooLarge",
                                                     "A payload of %d bytes does not fit the length field (at most %d)"};
// The %d takes the IP protocol number, for example 6 for TCP. Protocol and ProtocolIPv6 are the
// settings the reader is told to change and must keep their names in a translation.
inline constexpr TResourceString RSRawProtocolNotSupported{
    "RSRawProtocolNotSupported",
    "Raw sockets of IP protocol %d are not supported here: set the protocol to receive (Protocol, ProtocolIPv6)"};
// CAP_NET_RAW is the Linux capability for opening raw sockets. It can be granted to a single
// program, so running as root is not the only remedy the text offers.
inline constexpr TResourceString RSRawNeedsNetRaw{"RSRawNeedsNetRaw",
                                                  "Raw sockets need the CAP_NET_RAW right (run as root or grant it)"};
// On Linux, ping sockets send ICMP echo without the raw-socket right, but only for groups inside
// the range held by this kernel setting. The remedy is therefore different from the one in
// RSRawNeedsNetRaw. The setting's name must stay exactly as written.
inline constexpr TResourceString RSICMPPingSocketRefused{
    "RSICMPPingSocketRefused",
    "Ping sockets are refused: the process's group is outside net.ipv4.ping_group_range"};
// TLS (the secured I/O handlers). A %s filled with a reason takes OpenSSL's reason text, never
// key or certificate contents.
inline constexpr TResourceString RSTLSHandshakeFailed{"RSTLSHandshakeFailed", "TLS handshake failed: %s"};
// Kept apart from the handshake text so that a rejected certificate can be told from other
// handshake failures, such as having no protocol version in common.
inline constexpr TResourceString RSTLSVerifyFailed{"RSTLSVerifyFailed", "TLS certificate verification failed: %s"};
// Has no %s, unlike its neighbours: when time runs out there is no OpenSSL reason to report.
inline constexpr TResourceString RSTLSHandshakeTimeout{"RSTLSHandshakeTimeout", "TLS handshake timed out."};
inline constexpr TResourceString RSTLSError{"RSTLSError", "TLS error: %s"};
// Renegotiation exists only up to TLS 1.2. TLS 1.3 removed it, so a connection using that version
// has no such request to refuse.
inline constexpr TResourceString RSTLSRenegotiationRefused{"RSTLSRenegotiationRefused",
                                                           "TLS renegotiation refused: the peer asked for a new handshake."};
// The quoted name comes first and the reason second, as in the key and trust-store texts below.
// Both arguments are strings, so swapped arguments would go unnoticed until someone reads the
// message.
inline constexpr TResourceString RSTLSCannotLoadCertificate{"RSTLSCannotLoadCertificate",
                                                            "Could not load the TLS certificate \"%s\": %s"};
inline constexpr TResourceString RSTLSCannotLoadKey{"RSTLSCannotLoadKey", "Could not load the TLS private key \"%s\": %s"};
inline constexpr TResourceString RSTLSCannotLoadTrustStore{"RSTLSCannotLoadTrustStore",
                                                           "Could not load the TLS trust store \"%s\": %s"};
// Names both items because either alone is not enough: the server presents the certificate and
// proves with the private key that it owns it.
inline constexpr TResourceString RSTLSCertificateRequired{"RSTLSCertificateRequired",
                                                          "A TLS server needs a certificate and a private key."};
inline constexpr TResourceString RSTLSAlreadyActive{"RSTLSAlreadyActive", "TLS is already active on this connection."};
// The %s is the only part that tells one bad setting from another, so the argument has to identify
// the setting by itself.
inline constexpr TResourceString RSTLSBadSetting{"RSTLSBadSetting", "Invalid TLS setting: %s"};
// Every entry above, in the order of this header: for translators (the identifiers to translate)
// and for checks over the whole table.
std::span<const TResourceString* const> CoreResourceStrings();

}  // namespace ovry
