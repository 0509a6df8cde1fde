#!/usr/bin/env python3
# The accounts of the registration benchmarks: N extensions, 20000 and up, of the domain
# "localhost", each with its own password for the exchange; Kamailio takes one fixed password
# for every user. Writes into WORK:
#   accounts.xml              the exchange's tables (given to the daemon with --default)
#   ours.txt, kamailio.txt    "user password" lines (bench/sipp_ramp.py --accounts)
#   ours.csv, kamailio.csv    sipp injection files with the digest credentials
#   pbx.xml                   the exchange's settings: SIP on UDP at 127.0.0.1:PORT only, no
#                             other service, no blacklisting, registrations up to an hour, and
#                             the media thread on CORE (the first of a list), where taskset puts
#                             the rest of the daemon
#
#   python3 bench/register_accounts.py N WORK PORT CORE
import re
import sys

n, work, port = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
core = int(re.match(r"\d+", sys.argv[4]).group())
with open(work + "/pbx.xml", "w") as f:
    f.write('<?xml version="1.0" encoding="utf-8"?>\n'
            '<pbx-config><ip_sip_udp_port>127.0.0.1:%d</ip_sip_udp_port><ip_sip_tcp_port></ip_sip_tcp_port>\n'
            '<ip_sip_tls_port></ip_sip_tls_port><ip_http_port></ip_http_port><ip_https_port></ip_https_port>'
            '<ip_snmp_port></ip_snmp_port>\n'
            '<ip_tftp_port></ip_tftp_port><blacklist_attempts>1000000000</blacklist_attempts>\n'
            '<max_expires>3600</max_expires><affinity_mask>%d</affinity_mask></pbx-config>\n'
            % (port, 1 << core))
with open(work + "/accounts.xml", "w") as f, open(work + "/ours.txt", "w") as o, \
        open(work + "/kamailio.txt", "w") as k, open(work + "/ours.csv", "w") as oc, \
        open(work + "/kamailio.csv", "w") as kc:
    f.write('<?xml version="1.0" encoding="utf-8"?>\n<Config>\n<DeleteTable table="domains"/>\n'
            '<DeleteTable table="domain_alias"/>\n'
            '<SetEntry table="domains" row="1"><Column name="name">localhost</Column></SetEntry>\n'
            '<SetEntry table="domain_alias" row="1"><Column name="domain">1</Column>'
            '<Column name="name">localhost</Column></SetEntry>\n')
    oc.write("SEQUENTIAL\n")
    kc.write("SEQUENTIAL\n")
    for i in range(1, n + 1):
        name = str(19999 + i)
        f.write('<SetEntry table="users" row="%d"><Column name="alias">%d</Column><Column name="domain">1'
                '</Column><Column name="type">extensions</Column><Column name="id">%d</Column></SetEntry>\n'
                '<SetEntry table="user_alias" row="%d"><Column name="user">%d</Column><Column name="domain">1'
                '</Column><Column name="name">%s</Column></SetEntry>\n'
                '<SetEntry table="extensions" row="%d"><Column name="password">pw%s</Column></SetEntry>\n'
                % (i, i, i, i, i, name, i, name))
        o.write("%s pw%s\n" % (name, name))
        k.write("%s anchorpw\n" % name)
        oc.write("%s;[authentication username=%s password=pw%s]\n" % (name, name, name))
        kc.write("%s;[authentication username=%s password=anchorpw]\n" % (name, name))
    f.write("</Config>\n")
