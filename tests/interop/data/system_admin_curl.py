#!/usr/bin/env python3
"""The administrator's system actions from outside: curl uploads, tar archives, the access list.

  system_admin_curl.py BASE_URL WORK_DIR

Logs in with curl as the administrator and then: uploads a WAV file with curl -F (it must land
in the data folder byte for byte), posts a multipart body without its closing delimiter (400,
nothing written), tries an upload to an absolute path (refused), denies 127.0.0.2 in the access
list (curl from 127.0.0.2 gets no page and a SIP OPTIONS from there no answer), deletes the
entry again (both are served), and restores an archive packed by tar --format=ustar (its domain
is then on disk). Prints one "ok ..." line per step and exits 0, or the failed step and exits 1.
"""
import os
import re
import socket
import subprocess
import sys
import tarfile
import time

base, work = sys.argv[1:3]
jar = os.path.join(work, "cookies.txt")
port = int(re.search(r":(\d+)$", base).group(1))


def curl(path, *args, check=True):
    command = ["curl", "-s", "--max-time", "10", "-b", jar, "-c", jar] + list(args) + [base + "/" + path]
    done = subprocess.run(command, capture_output=True, timeout=30)
    if check and done.returncode != 0:
        raise RuntimeError("curl %s failed (%d)" % (path, done.returncode))
    return done


def token():
    m = re.search(r'name="form_token" value="([^"]+)"', curl("dom_addacc.htm").stdout.decode())
    if not m:
        raise RuntimeError("no form token")
    return m.group(1)


def sip_port():
    settings = open(os.path.join(work, "pbx.xml")).read()
    return int(re.search(r"<ip_sip_udp_port>[^<]*:(\d+)</ip_sip_udp_port>", settings).group(1))


def options_answered(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    s.settimeout(2)
    local = "%s:%d" % s.getsockname()
    msg = ("OPTIONS sip:100@localhost SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK%d\r\n"
           "From: <sip:probe@localhost>;tag=1\r\nTo: <sip:100@localhost>\r\nCall-ID: %d@probe\r\n"
           "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
           % (local, time.time_ns(), time.time_ns()))
    try:
        for _ in range(3):
            s.sendto(msg.encode(), ("127.0.0.1", sip_port()))
            try:
                data = s.recv(65536)
                return data.startswith(b"SIP/2.0")
            except socket.timeout:
                continue
        return False
    finally:
        s.close()


def page_served(source):
    # Without the administrator's cookies: the probe must not touch his session.
    done = subprocess.run(["curl", "-s", "--max-time", "5", "--interface", source, base + "/"],
                          capture_output=True, timeout=30)
    return done.returncode == 0 and b"<" in done.stdout


def access_row(address):
    folder = os.path.join(work, "accesslist")
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        if name.endswith(".xml") and "<adr>%s</adr>" % address in open(os.path.join(folder, name)).read():
            return int(name[:-4])
    return 0


def step():
    curl("")
    curl("login.htm", "--data-binary", "login_account=admin&login_password=&login_type=auto&login=Login",
         "-H", "Content-Type: application/x-www-form-urlencoded")
    wav = os.path.join(work, "upload-source.wav")
    subprocess.run(["sox", "-n", "-r", "8000", "-b", "16", "-c", "1", wav, "synth", "0.5", "sine",
                    "440"], check=True, timeout=30)
    with open(wav, "ab") as f:
        f.write(b" \t")  # trailing blanks: a file part keeps them
    sent = open(wav, "rb").read()
    curl("reg_index.htm?form_token=" + token(), "-F", "upload=Upload",
         "-F", "name=uploads/tone.wav", "-F", "file=@%s;type=audio/wav" % wav)
    target = os.path.join(work, "uploads/tone.wav")
    if not os.path.exists(target) or open(target, "rb").read() != sent:
        raise RuntimeError("the WAV did not arrive byte for byte")
    print("ok wav byte for byte")

    body = ("--XyZ\r\nContent-Disposition: form-data; name=\"upload\"\r\n\r\nUpload\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nuploads/cut.wav\r\n"
            "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"cut.wav\"\r\n\r\n"
            "RIFF....")
    done = curl("reg_index.htm?form_token=" + token(), "-o", "/dev/null", "-w", "%{http_code}",
                "-H", "Content-Type: multipart/form-data; boundary=XyZ", "--data-binary", body)
    if done.stdout != b"400" or os.path.exists(os.path.join(work, "uploads/cut.wav")):
        raise RuntimeError("a body without its end was not refused: %r" % done.stdout)
    print("ok truncated body refused")

    curl("reg_index.htm?form_token=" + token(), "-F", "upload=Upload",
         "-F", "name=/tmp/velmora-absolute-upload.wav", "-F", "file=@%s" % wav)
    if os.path.exists("/tmp/velmora-absolute-upload.wav"):
        raise RuntimeError("an absolute path was written")
    print("ok absolute path refused")

    if not page_served("127.0.0.2") or not options_answered("127.0.0.2"):
        raise RuntimeError("127.0.0.2 is not served before the entry")
    curl("reg_index.htm?addaccess=1&ip=127.0.0.2&netmask=32&type=false&form_token=" + token())
    row = access_row("127.0.0.2")
    if row == 0:
        raise RuntimeError("no access list row")
    if page_served("127.0.0.2") or options_answered("127.0.0.2"):
        raise RuntimeError("127.0.0.2 is still served")
    curl("reg_index.htm?addaccess=1&ip=127.0.0.4&netmask=31&type=false&form_token=" + token())
    if access_row("127.0.0.4") != 0:
        raise RuntimeError("a prefix the list cannot hold was stored")
    print("ok denied")
    curl("reg_index.htm?da=%d&form_token=%s" % (row, token()))
    if access_row("127.0.0.2") != 0 or not page_served("127.0.0.2") or not options_answered("127.0.0.2"):
        raise RuntimeError("127.0.0.2 is not served again")
    print("ok served again")

    packed = os.path.join(work, "packed")
    for table in ("domains", "domain_alias"):
        os.makedirs(os.path.join(packed, table), exist_ok=True)
    head = '<?xml version="1.0" encoding="utf-8"?>\r\n'
    open(os.path.join(packed, "domains/1.xml"), "w").write(head + "<row><name>tar.example</name></row>")
    open(os.path.join(packed, "domain_alias/1.xml"), "w").write(
        head + "<row><domain>1</domain><name>tar.example</name></row>")
    archive = os.path.join(work, "packed.tar")
    subprocess.run(["tar", "--format=ustar", "-C", packed, "-cf", archive, "domains", "domain_alias"],
                   check=True, timeout=30)
    with tarfile.open(archive) as t:
        if t.format != tarfile.USTAR_FORMAT and t.getmembers()[0].name != "domains":
            raise RuntimeError("not a ustar archive")
    curl("reg_index.htm?form_token=" + token(), "-F", "savetar=Restore", "-F", "tar=@%s" % archive)
    if "tar.example" not in open(os.path.join(work, "domains/1.xml")).read():
        raise RuntimeError("the archive was not restored")
    print("ok tar restored")


try:
    step()
except Exception as e:  # noqa: BLE001
    print("failed: %s" % e)
    sys.exit(1)
