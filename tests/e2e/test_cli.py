"""The command-line frame, driven through the real binary: usage and help,
global and per-command option parsing, the configuration file, version and
dispatch by name."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import zharness as z

BINARY = os.environ.get("ZEPHLOREMGR", "zephloremgr")

# The texts of the thirteen commands, in table order.
LONG = {
    'version': "\nVersion print the zephloremgr version, as reported by runtime\n    ",
    'GetArchiveList': "\nGet archive list within one vault according to options.\n\nThe --vault flag specify the vault.\n\nThe options list below are optional:\n    --prefix    string, the prefix of archive name\n    --marker    string, where the list starts from\n    --limit     integer, the biggest number of items to fetch once, default 20\n    --pattern   regex expression to filter archives\n    --format   style to format the output of GetArchiveList: {vault} {key} {fsize} {mimetype} {hash} {createtime} {modifytime}\"\n    ",
    'DeleteVault': "\nDeleteVault delete specified vault\n\nThe --vault flag specify vaultname deleted.\n\n//The options listed below are optional:\n//    --project_id      string, the id of the project which the vault belongs to\n    ",
    'DescribeVault': "\nDescribeVault describe vault info according to specified vaultname or list vaults under account\n\nThe options are listed below:\n    --vault   string, specified vaultname\n    --offset  integer, offset count, omited when specify vault\n    --limit   integer, limit count, default 20, omited when specify vault\n//    --project_id  string, optional, the id of the project which the vault belongs to\n    ",
    'CreateVault': "\nCreateVault create vault\n\nThe --vault flag specify vault name and must be indicated.\n    ",
    'DeleteArchive': "\nDeleteArchive delete one archive in the specified vault\n\nThe --vault flag specify vault name.\n\nThe --archive flag specify archivename.\n    ",
    'ActivateArchive': "\nActivateArchive activate an archive within one vault\n\nThe --vault option specify the vaultname\n\nThe --archive option specify the archivename\n    ",
    'DownloadArchive': "\nDownloadArchive download an archive within one vault\n\nThe --vault option specify the vault name\n\nThe --archive option specify the archive name\n\nThe --saveas option specify the local save name\n\nThe options listed below are optional\n\n    --expires       the download url expire time, default unlimit\n    --auth          authorization download url, default true\n    --showurl       show the download url rather download, default false\n    --progressbar   show the progressbar, default true\n    ",
    'MDownloadArchive': "\nMDownloadArchive download an archive within one vault\n\nThe --vault option specify the vault name\n\nThe --archive option specify the archive name\n\nThe --saveas option specify the local save name\n\nThe options listed below are optional\n\n    --expires       the download url expire time, default unlimit\n    --auth          authorization download url, default true\n    --threads       mput thread number\n    --dbinterval    db write interval\n    --speedlimit    limit the upload speed\n    --resume        resume download,default true\n    ",
    'PutArchive': "\nPutArchive upload local files to specifide vault.\n\nThe --vault specify the upload vault\n\nThe --dir specify the local folder to upload, the archivename is the absolute path name of every file by default\n\nThe --file specify only one file to upload, and must specify --archive as the archivename\n\nYou must not specify --dir and --file at the same time\n\nThe options listed below are optional when specifing --dir option and ignored when specify --file option.\n\n    --trimpath      trim the local path string\n    --transwinsep   trans windows path seperator to unix form, default true\n    --speedlimit    limit the upload speed\n    --prefix        specify the archivename with prefix\n    --followsym     follow symlink, default false\n    --dryrun        print what would be uploaded, upload nothing\n    ",
    'MputArchive': "\nMputArchive upload local files to specified vault by sharding upload file.\n\nThe --vault option specify the upload vault\n\nThe --dir specify the local folder to upload, the archive name is the absolute path of every file by default\n\nThe --file specify only one file to upload, and must specify --archive as the archive name\n\nYou must not specify --dir and --file at the same time\n\nThe options listed below are optional and fit for both --dir option and --file option\n\n    --resume       resume upload,default true\n    --threads      mput thread number\n    --nobar        not show the process bar\n    --dbinterval   db write interval\n\nThe options listed below are used for resume upload when specifing --file option and ignored when specifing --dir option\n\n    --uploadid     the uploadid when resume upload file\n    --part         resume from which part\n    --etags        the etag list of already upload part, seperated by comma\n\nThe options listed below are optional when specifing --dir option and ignored when specifing --file option\n\n    --trimpath      trim the local path string\n    --transwinsep   trans windows path seperator to unix form, default true\n    --speedlimit    limit the upload speed\n    --prefix        specify the archivename with prefix\n    --followsym     follow symlink, default false\n    --dryrun        print what would be uploaded, upload nothing\n    ",
    'Sync': "\nSync sync the modified files of specified dir to specified vault.\n\nThe --vault option specify the vault name.\n\nThe --dir option specify the local dir.\n\nThe options listed below are optional.\n\n    --trimpath      trim the local path string\n    --transwinsep   trans windows path seperator to unix form, default true\n    --speedlimit    limit the upload speed\n    --prefix        specify the archivename with prefix\n    --followsym     follow symlink, default false\n\t--threads       sync thread number\n    --dryrun        print what would be uploaded, upload nothing\n    ",
    'ETag': "\nETag local files.\n\nThe --file specify only one file to calculate\n    ",
    'Restore': "\nRestore downloads every archive of the vault under the prefix into the local dir,\nthe local path being the archive name less the prefix. Files already there with\nthe archive's size and ETag are skipped; an interrupted run goes on where it stopped.\n\nThe --vault option specify the vault name.\n\nThe --dir option specify the local dir.\n\nThe options listed below are optional.\n\n    --prefix        restore only the archives whose names begin with it\n    --pattern       regex expression the archive names must match\n    --threads       files downloaded at once, and ranges of a large file, default 5\n    --activate      ask to activate cold archives and retry them on the next run\n    --speedlimit    limit the download speed of each file (bytes per second)\n    --dryrun        print what would be downloaded, download nothing\n    --transwinsep   trans windows path seperator of the prefix to unix form, default true\n    ",
    'Check': "\nCheck compares the files of the local dir with the archives of the vault, named as\nSync names them: files missing from the vault, archives whose size or ETag differs,\nand archives under the prefix that no local file has. Nothing is downloaded.\n\nThe --vault option specify the vault name.\n\nThe --dir option specify the local dir.\n\nThe options listed below are optional.\n\n    --trimpath      trim the local path string\n    --transwinsep   trans windows path seperator to unix form, default true\n    --prefix        specify the archivename with prefix\n    --followsym     follow symlink, default false\n    ",
}
USAGE_LINE = {
    'version': "version",
    'GetArchiveList': "GetArchiveList [--vault vaultname] [options]",
    'DeleteVault': "DeleteVault [--vault vaultname] [options]",
    'DescribeVault': "DescribeVault [options]",
    'CreateVault': "CreateVault [--vault vaultname]",
    'DeleteArchive': "DeleteArchive [--vault vaultname] [--archive archivename]",
    'ActivateArchive': "ActivateArchive [--vault vaultname] [--archive archivename]",
    'DownloadArchive': "DownloadArchive [--vault vaultname] [--archive archivename] [--saveas localname] [options]",
    'MDownloadArchive': "MDownloadArchive [--vault vaultname] [--archive archivename] [--saveas localname] [options]",
    'PutArchive': "PutArchive [--vault vaultname] [--dir localfolder] [--file localfile --archive archivename] [options]",
    'MputArchive': "MputArchive [--vault vaultname] [--dir localfolder] [--file localfile --archive archivename] [options]",
    'Sync': "Sync [--vault vaultname] [--dir localdir] [options]",
    'ETag': "ETag [--file localfile]",
    'Restore': "Restore [--vault vaultname] [--dir localdir] [options]",
    'Check': "Check [--vault vaultname] [--dir localdir] [options]",
}
SHORT = [
    ('version', "print zephloremgr version"),
    ('GetArchiveList', "get all the archives within one archive"),
    ('DeleteVault', "delete specified vault"),
    ('DescribeVault', "Describe vault info according to specified vaultname or list vaults under account"),
    ('CreateVault', "create public or private vault"),
    ('DeleteArchive', "delete one archive in the specified vault"),
    ('ActivateArchive', "activate an archive within one vault"),
    ('DownloadArchive', "download an archive within one vault"),
    ('MDownloadArchive', "download an archive within one vault"),
    ('PutArchive', "upload local files to specified vault"),
    ('MputArchive', "sharding upload local files to specified vault"),
    ('Sync', "sync the modified files of specified dir to specified vault"),
    ('ETag', "calculate etag of local files"),
    ('Restore', "restore the archives of a vault into a local dir"),
    ('Check', "compare a local dir with a vault without downloading"),
]

USAGE = (
    "\nzephloremgr is a tool for manage zephlore.\n\nUsage:\n\n"
    "    zephloremgr --config conf_path command [arguments]\n"
    "\t--config is to specify config path and is optional, if not specified use config.cfg in working dir\n"
    "\nThe commands are:\n"
    + "".join("\n    %-20s %s" % (name, short) for name, short in SHORT)
    + "\n\nUse \"zephloremgr help [command]\" for more information about a command\n"
)

LOG_HEADER = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} "

GOOD_CONFIG = {
    "public_key": "pub",
    "private_key": "priv",
    "api_host": "127.0.0.1:1",
    "proxy_host": "127.0.0.1:1",
}


def command_usage(name):
    """What a command's own usage printer writes."""
    return "usage: %s\n\n%s\n" % (USAGE_LINE[name], LONG[name])


def error_line(text=None, prefix=""):
    """One error-level log line: exactly `text`, or any text after `prefix`."""
    if text is not None:
        return LOG_HEADER + re.escape("[ERROR]" + text + "\n")
    return LOG_HEADER + re.escape("[ERROR]" + prefix) + r"[^\n]*\n"


class CliCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zcli-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, HOME=self.dir, USERPROFILE=self.dir)

    def write_config(self, config, name="config.cfg"):
        with open(os.path.join(self.dir, name), "w") as f:
            f.write(config if isinstance(config, str) else json.dumps(config))

    def run_tool(self, *args):
        p = subprocess.run(z.tool_argv(BINARY, args), cwd=self.dir, env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        return p.returncode, z.tool_text(p.stdout), z.tool_text(p.stderr)


class UsageAndHelp(CliCase):
    """None of these read a configuration file; the folder has none."""

    def test_listing_and_help_texts(self):
        cases = [
            # args, exit status, stdout, stderr
            ((), 0, USAGE, ""),
            (("help",), 0, USAGE, ""),
            (("help", "PutArchive"), 0,
             "\nusage: zephloremgr %s\n\n%s\n" % (USAGE_LINE["PutArchive"], LONG["PutArchive"]), ""),
            (("help", "putarchive"), 0, "", "Unknown subcommand. Run zephloremgr help.\n"),
            (("help", "a", "b"), 0, "", "usage: zephloremgr help command\n\nTwo many arguments given.\n"),
            # The global options are parsed first, and the named file is never opened.
            (("--config", "missing.cfg", "help", "ETag"), 0,
             "\nusage: zephloremgr ETag [--file localfile]\n\n%s\n" % LONG["ETag"], ""),
            (("-h",), 2, USAGE, ""),
            (("--help", "version"), 2, USAGE, ""),
            (("-x", "version"), 2, USAGE, "flag provided but not defined: -x\n"),
            (("--config",), 2, USAGE, "flag needs an argument: -config\n"),
            (("---config=a", "version"), 2, USAGE, "bad flag syntax: ---config=a\n"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_tool(*args), (status, out, err))

    def test_help_of_every_command(self):
        for name in LONG:
            with self.subTest(name=name):
                self.assertEqual(self.run_tool("help", name),
                                 (0, "\nusage: zephloremgr %s\n\n%s\n" % (USAGE_LINE[name], LONG[name]), ""))


class Configuration(CliCase):
    def test_version_needs_a_valid_configuration(self):
        cases = [
            # file content (None: no file), stdout
            (None, "open config.cfg: no such file or directory\n"),
            ("", None),  # "config is invalid json format: " and the reader's text
            ('{"public_key":"p","private_key":"k","api_host":"a","proxy_host":"p","port":"80"}', None),
            ('{"public_key":"p"}', "invalid public_key/private_key in the config: config.cfg\n"),
            ('{"public_key":"p","private_key":"k","proxy_host":"p"}', "invalid api host in the config: config.cfg\n"),
            ('{"PUBLIC_KEY":"p","Private_Key":"k","API_HOST":"a"}', "invalid proxy host in the config: config.cfg\n"),
            (json.dumps(GOOD_CONFIG) + " trailing text", "zephloremgr version 1.0.15 %s\n" % z.PLATFORM),
        ]
        for content, expected in cases:
            with self.subTest(content=content):
                path = os.path.join(self.dir, "config.cfg")
                if os.path.exists(path):
                    os.remove(path)
                if content is not None:
                    self.write_config(content)
                status, out, err = self.run_tool("version")
                self.assertEqual((status, err), (0 if content and "trailing" in content else 1, ""))
                if expected is None:
                    self.assertTrue(out.startswith("config is invalid json format: "), out)
                    self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out)
                else:
                    self.assertEqual(out, expected)

    def test_files_as_windows_tools_save_them(self):
        """UTF-16 with a byte-order mark (PowerShell 5.1's '>', Notepad's "Unicode") and UTF-8
        with one are read; other text that is not UTF-8 is named as such."""
        version = (0, "zephloremgr version 1.0.15 %s\n" % z.PLATFORM, "")
        text = json.dumps(dict(GOOD_CONFIG, indicated_host="Jos\u00e9.local"), ensure_ascii=False)
        at = text.index("\u00e9") + 1
        not_utf8 = "config file config.cfg is not UTF-8 text: byte 0x%02X at line 1, column %d; save it as " \
                   "UTF-8 (or as UTF-16 with a byte-order mark)\n"
        cases = [
            ("UTF-16 LE", b"\xff\xfe" + text.encode("utf-16-le"), version),
            ("UTF-16 BE", b"\xfe\xff" + text.encode("utf-16-be"), version),
            ("UTF-8 with a mark", b"\xef\xbb\xbf" + text.encode("utf-8"), version),
            ("code page 1252", text.encode("cp1252"), (1, not_utf8 % (0xE9, at), "")),
            ("UTF-16 LE without a mark", text.encode("utf-16-le"), (1, not_utf8 % (0, 2), "")),
        ]
        for what, data, want in cases:
            with self.subTest(what):
                with open(os.path.join(self.dir, "config.cfg"), "wb") as f:
                    f.write(data)
                self.assertEqual(self.run_tool("version"), want)

    def test_ca_file_path_with_json_escapes_is_shown_escaped_with_a_hint(self):
        # "C:\bin\free.pem" with single backslashes: a backspace and a form feed in JSON.
        cfg = json.dumps(GOOD_CONFIG)[:-1] + ', "ca_file": "C:\\bin\\free.pem"}'
        self.write_config(cfg)
        status, out, err = self.run_tool("version")
        self.assertEqual((status, err), (1, ""))
        self.assertTrue(out.startswith("cannot read ca_file C:\\x08in\\x0cree.pem (the path holds control "
                                       "characters: write backslashes as \\\\ in JSON): "), out)
        self.assertFalse(re.search(r"[\x00-\x08\x0a-\x1f]", out[:-1]), out)

    @z.skip_under_wine("FIFOs are no Windows files (the platform unit test covers devices there)")
    def test_a_configuration_that_is_no_regular_file_is_refused_at_once(self):
        # A FIFO with no writer held the open for ever.
        os.mkfifo(os.path.join(self.dir, "fifo.cfg"))
        os.mkdir(os.path.join(self.dir, "folder.cfg"))
        for name, reason in (("fifo.cfg", "not a regular file"), ("folder.cfg", "is a directory")):
            with self.subTest(name=name):
                self.assertEqual(self.run_tool("--config", name, "DescribeVault"),
                                 (1, "open %s: %s\n" % (name, reason), ""))

    def test_named_file_and_default_name_in_messages(self):
        self.write_config(dict(GOOD_CONFIG, api_host=""), "other.cfg")
        self.assertEqual(self.run_tool("--config", "other.cfg", "version"),
                         (1, "invalid api host in the config: config.cfg\n", ""))
        self.write_config(GOOD_CONFIG, "good.cfg")
        self.assertEqual(self.run_tool("--config=good.cfg", "version"),
                         (0, "zephloremgr version 1.0.15 %s\n" % z.PLATFORM, ""))
        self.assertEqual(self.run_tool("--config", "nope.cfg", "version"),
                         (1, "open nope.cfg: no such file or directory\n", ""))

    def test_version_with_a_left_over_argument_prints_its_usage(self):
        self.write_config(GOOD_CONFIG)
        self.assertEqual(self.run_tool("version", "extra"), (1, command_usage("version"), ""))

    def test_log_level(self):
        # The unknown-command line is logged at error level: shown up to level 4,
        # with the call site only at level 1; out-of-range levels mean 2.
        plain = "^" + LOG_HEADER + r"\[ERROR\]zephloremgr: unknown subcommand \"nope\"\nRun 'zephloremgr help' for usage\.\n$"
        site = "^" + LOG_HEADER + r"\[ERROR\]main\.cpp:\d+: zephloremgr: unknown subcommand"
        cases = [(None, plain), (0, plain), (7, plain), (-1, plain), (2, plain), (4, plain),
                 (1, site), (5, None), (6, None)]
        for level, pattern in cases:
            with self.subTest(level=level):
                cfg = dict(GOOD_CONFIG)
                if level is not None:
                    cfg["log_level"] = level
                self.write_config(cfg)
                status, out, err = self.run_tool("nope")
                self.assertEqual((status, err), (1, ""))
                if pattern is None:
                    self.assertEqual(out, "")
                else:
                    self.assertRegex(out, pattern)


class Dispatch(CliCase):
    def setUp(self):
        super().setUp()
        self.write_config(GOOD_CONFIG)

    def test_unknown_names_are_matched_exactly_and_quoted(self):
        cases = [
            ("VERSION", r'"VERSION"'),
            ("version ", r'"version "'),
            ('a"b\\c\td\x01\u00e9', r'"a\\"b\\\\c\\td\\x01\u00e9"'),
        ]
        for name, quoted in cases:
            with self.subTest(name=name):
                status, out, err = self.run_tool(name)
                self.assertEqual((status, err), (1, ""))
                self.assertRegex(out, "^" + LOG_HEADER + r"\[ERROR\]zephloremgr: unknown subcommand "
                                 + quoted + r"\nRun 'zephloremgr help' for usage\.\n$")

    def test_a_command_line_that_does_not_parse_runs_nothing(self):
        # args, stderr: the parser's message on standard error, the command's usage alone on
        # standard output (no line of the command itself), exit status 1.
        cases = [
            (("CreateVault", "-x"), "flag provided but not defined: -x\n"),
            (("CreateVault", "--vault", "v", "--x"), "flag provided but not defined: -x\n"),
            (("CreateVault", "--vault"), "flag needs an argument: -vault\n"),
            (("DescribeVault", "--limit", "abc", "extra"), 'invalid value "abc" for flag -limit: parse error\n'),
            (("DescribeVault", "--offset=9223372036854775807", "--limit=2147483648"),
             'invalid value "2147483648" for flag -limit: value out of range\n'),
            (("MputArchive", "--part", "3000000000", "--threads", "3000000000"),
             'invalid value "3000000000" for flag -threads: value out of range\n'),
            (("MDownloadArchive", "--resume=maybe"), 'invalid boolean value "maybe" for -resume: parse error\n'),
            (("Sync", "---vault", "v"), "bad flag syntax: ---vault\n"),
            (("PutArchive", "--vault", "v", "--file", "f", "--archive", "a", "--speedlimt", "100"),
             "flag provided but not defined: -speedlimt\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                status, out, got_err = self.run_tool(*args)
                self.assertEqual((status, got_err, out), (1, err, command_usage(args[0])))

    def test_help_after_a_command_prints_its_usage_only(self):
        for args in (("ETag", "-h"), ("ETag", "--help"), ("CreateVault", "--vault", "v", "-help")):
            with self.subTest(args=args):
                self.assertEqual(self.run_tool(*args), (0, command_usage(args[0]), ""))

    def test_command_lines_that_parse_run_the_command(self):
        # Every case fails in the command itself: exit status 1.
        # args, the pieces of stdout in order (regular expressions).
        cases = [
            # A boolean never takes the next argument: "false" is left over.
            (("DownloadArchive", "--auth", "false"), [re.escape(command_usage("DownloadArchive"))]),
            (("DownloadArchive", "--auth=false", "--expires", "0x10"), [error_line()]),
            (("PutArchive", "--vault", "v", "a", "b"),
             [LOG_HEADER + re.escape("[ERROR]unknown options: a b\n"), re.escape(command_usage("PutArchive"))]),
            # "--" ends the options and is dropped.
            (("GetArchiveList", "--"), [error_line("get archive list must indicate vault")]),
            (("GetArchiveList", "--", "--vault"), [re.escape(command_usage("GetArchiveList"))]),
            # What is left over is refused before a missing option is looked at.
            (("DeleteArchive", "extra"), [re.escape(command_usage("DeleteArchive"))]),
            (("ActivateArchive", "--vault", "v", "extra"), [re.escape(command_usage("ActivateArchive"))]),
            (("DeleteVault", "--project_id", "p", "--vault=v"), [error_line(prefix="DeleteVault: ")]),
        ]
        for args, pieces in cases:
            with self.subTest(args=args):
                status, out, got_err = self.run_tool(*args)
                self.assertEqual((status, got_err), (1, ""))
                self.assertRegex(out, "^" + "".join(pieces) + "$")


def local_and_stored(emu, client, vault):
    """The vault `vault` holding the 7-byte archive "a"; in the working folder the file "f" and
    the folder "d" holding "g"."""
    emu.create_vault(vault)
    emu.put(vault, "a", b"payload")
    with open(client.path("f"), "wb") as f:
        f.write(b"new bytes")
    os.makedirs(client.path("d"))
    with open(client.path("d", "g"), "wb") as f:
        f.write(b"more")


class RefusedCommandLines(unittest.TestCase):
    """A refused command line sends nothing to the service: the emulator's request log
    stays empty and the vault and its archive are as they were."""

    def test_refused_command_lines_change_nothing(self):
        with z.Emulator() as emu, z.Client(emu, vault="keep") as client:
            local_and_stored(emu, client, "keep")
            emu.clear_requests()
            cases = [
                ("CreateVault", "--vault", "other", "--x"),
                ("DeleteArchive", "--vault", "keep", "--archive", "a", "--dry-run"),
                ("PutArchive", "--vault", "keep", "--file", "f", "--archive", "a", "--speedlimt", "100"),
                ("Sync", "--vault", "keep", "--dir", client.path("d"), "--dry-run"),
                ("DeleteVault", "--vault", "keep", "--force"),
            ]
            for args in cases:
                with self.subTest(args=args):
                    r = client.run(*args)
                    self.assertEqual(r.returncode, 1, r)
                    self.assertIn("flag provided but not defined", r.stderr, r)
            self.assertEqual(emu.requests(), [])
            self.assertEqual([(a["name"], a["size"]) for a in emu.archives("keep")], [("a", 7)])

    def test_a_word_left_after_the_options_is_refused_by_every_service_command(self):
        # `--archive a b.jpg` (a name with a blank, unquoted) once deleted the archive "a". The
        # word left over, at the end or in the middle of the options (which it ends), makes every
        # command that talks to the service print its usage, exit 1 and send nothing.
        with z.Emulator() as emu, z.Client(emu, vault="keep") as client:
            local_and_stored(emu, client, "keep")
            d = client.path("d")
            emu.clear_requests()
            commands = [
                ("CreateVault", "--vault", "new"),
                ("DeleteVault", "--vault", "keep"),
                ("DescribeVault", "--vault", "keep"),
                ("GetArchiveList", "--vault", "keep"),
                ("DeleteArchive", "--vault", "keep", "--archive", "a"),
                ("ActivateArchive", "--vault", "keep", "--archive", "a"),
                ("DownloadArchive", "--vault", "keep", "--archive", "a", "--saveas", "got1"),
                ("MDownloadArchive", "--vault", "keep", "--archive", "a", "--saveas", "got2"),
                ("PutArchive", "--vault", "keep", "--file", "f", "--archive", "a"),
                ("PutArchive", "--vault", "keep", "--dir", d),
                ("MputArchive", "--vault", "keep", "--file", "f", "--archive", "a"),
                ("MputArchive", "--vault", "keep", "--dir", d),
                ("Restore", "--vault", "keep", "--dir", client.path("restored")),
                ("Check", "--vault", "keep", "--dir", d),
                ("Sync", "--vault", "keep", "--dir", d),
            ]
            for args in commands:
                cut = 3 if len(args) > 3 else 1  # after the first option, or before the only one
                for where, line in (("end", args + ("b.jpg",)), ("middle", args[:cut] + ("b.jpg",) + args[cut:])):
                    with self.subTest(args=line, where=where):
                        r = client.run(*line)
                        self.assertEqual(r.returncode, 1, r)
                        self.assertTrue(r.stdout.endswith(command_usage(args[0])), r)
                        self.assertEqual(r.messages("INFO"), [], r)
            self.assertEqual(emu.requests(), [])
            self.assertEqual([(a["name"], a["size"]) for a in emu.archives("keep")], [("a", 7)])
            self.assertEqual(sorted(os.listdir(client.workdir)), ["config.cfg", "d", "f"])


class ThreadsCap(unittest.TestCase):
    """`--threads` is at most 64: `--threads 2000` once started 2,000 threads for an archive of
    one block."""

    def test_threads_above_the_cap_are_lowered_with_a_warning(self):
        with z.Emulator() as emu, z.Client(emu, vault="t") as client:
            local_and_stored(emu, client, "t")
            commands = [
                ("MDownloadArchive", "--vault", "t", "--archive", "a", "--saveas", "got"),
                ("MputArchive", "--vault", "t", "--file", "f", "--archive", "f"),
                ("Restore", "--vault", "t", "--dir", client.path("restored")),
                ("Sync", "--vault", "t", "--dir", client.path("d")),
            ]
            for args in commands:
                for threads, warning in (("64", None),
                                         ("2000", "--threads 2000 is more than a run starts: using 64 threads")):
                    with self.subTest(command=args[0], threads=threads):
                        r = client.run(*args, "--threads", threads)
                        self.assertEqual(r.returncode, 0, r)
                        warnings = [m for m in r.messages("WARN") if m.startswith("--threads")]
                        self.assertEqual(warnings, [warning] if warning else [], r)


if __name__ == "__main__":
    unittest.main()
