/* Handler libraries for the ZELMOR web server.
 *
 * A handler library is a shared library placed in the DLL folder of the
 * server directory. The server loads it on first use, keeps up to 20
 * libraries loaded (the oldest is unloaded to make room) and calls one
 * exported function per request, on the thread that handles that request.
 * Several requests are handled at once, so one function may run on several
 * threads at the same time: a handler must be reentrant (no unguarded
 * static buffers shared between calls of different threads).
 *
 * Registration (XML files in the site's instance folder):
 *
 *   RunDll.xml  POST handlers. Every POST request goes to the entry whose
 *               <Url> equals the request path (letter case ignored) among the
 *               handlers named in <Post>, separated by "?":
 *                 <Main>
 *                   <Post>upload?login</Post>
 *                   <list>
 *                     <upload><Url>/upload</Url><Link>handler_upload.so</Link>
 *                             <Name>handle_upload</Name></upload>
 *                   </list>
 *                 </Main>
 *               The file is read again for every POST request.
 *   ApiDll.xml  API handlers, for GET requests only. Children of <Api> are
 *               taken by position; each has <Url>, <Link>, <Name>, <Submit>
 *               (query parameter names separated by ";"), <Mime> and
 *               <Expires> (minutes the answer may be cached; 0 for none;
 *               an Expires line of the handler's own wins). The entries
 *               must be listed in ascending order of their lower-cased
 *               <Url>. The file is read once when the site starts.
 *
 * <Mime> does NOT set the answer's Content-Type: the server never writes a
 * Content-Type for a handler's answer, of an API or of a POST. <Mime> is an
 * extension (json, txt) whose Content-Type.ini entry the server tests
 * against GzipType of Global.ini to decide whether it may gzip the answer
 * (a POST answer is tested with the entry "."). Write the Content-Type line
 * yourself, always.
 *
 * <Link> is the library's file name inside the DLL folder (a sub-folder is
 * fine). A name that leaves the folder (an absolute path, a ".." step, a
 * drive "C:") is never loaded; neither is a function the library does not
 * define itself: <Name>system</Name> does not reach the C library. <Name>
 * is the exported function's name; "#" followed by digits names the
 * function by ordinal, which on this platform is the literal symbol name
 * "#2", "#3", ... A library can define it with an assembler alias, for
 * example
 *   __asm__(".globl \"#2\"\n.set \"#2\", my_function");
 *
 * Calling contracts (platform C calling convention, extern "C"):
 *
 *   POST: nine texts, see zelmor_post_handler below.
 *   API:  eight texts, see zelmor_api_handler below.
 *
 * Every argument is a zero-terminated text in the GB18030 code page, owned
 * by the server and valid only during the call: copy what you need to keep.
 * The result is a zero-terminated text owned by the library: the full path
 * of the response file. The server copies it at once and never frees it, so
 * a thread-local buffer that the next call on the same thread overwrites is
 * fine. Returning NULL, an empty text or a path that names no readable
 * response file makes the server answer 500 with "DLL Error: The DLL
 * command returned no response."
 *
 * Lists inside one argument carry a fixed terminator after every item:
 *   header names and values  ZELMOR_HEADER_SEPARATOR  (CR LF CR LF)
 *   form field names, paths  ZELMOR_FIELD_SEPARATOR   ("|?|")
 *   API argument values      ZELMOR_API_SEPARATOR     (";")
 * A request whose texts would hold a NUL (a header, an API value sent as
 * %00) or a field name holding "|?|" is answered 400 and never reaches a
 * handler, so the lists always split cleanly.
 *
 * Form fields (POST): the server reads the body as multipart/form-data and
 * writes the data of the fields into files in the Tmp folder of the server
 * directory. For a part with name="N" the field name is "name-N" and its
 * file holds the part's content; a part that also has filename="F" adds
 * "filename-N", whose file holds the bytes of F. A part with several names
 * gives one field per name, all naming the same file. A form with a text
 * field user=bob and a file field doc (a.txt) gives
 *   field names: "name-user|?|name-doc|?|filename-doc|?|"
 *   field files: three paths, each followed by "|?|", holding
 *                "bob", the file's content and "a.txt".
 * A form of more than 1000 parts or 1000 fields, or with a part header over
 * 16 KiB, is answered 413 without a call. The Tmp folder is 0700 (0750 when
 * it was made wider) and the files 0600: readable by the site's account
 * only. The files are not removed
 * by the request; the server's cache cleaning removes them later. Do not
 * delete or move them.
 *
 * The response file has the shape of an HTTP message:
 *   - a first line of three words separated by single spaces: the status
 *     code and reason with "_" for every space (200_OK, 302_Found,
 *     404_Not_Found), any path word and a version word, e.g.
 *     "200_OK / HTTP/1.1";
 *   - header lines "Name: value", each ended by CR LF;
 *   - an empty line (CR LF);
 *   - the body, sent byte for byte, to the end of the file.
 * The status must be three digits, a blank and a reason of printable
 * characters: a reason holding control characters is replaced by the
 * server's own, and a first word that is no status answers 500. Header
 * lines go out as written, except that the server drops (and says so in
 * the access log, once per handler) every line whose name is not a token or
 * whose value holds a control character other than tab (CR, LF, NUL, ...),
 * and every line it writes itself or that frames the message:
 * Content-Length, Transfer-Encoding, Content-Encoding, Content-Range,
 * Accept-Ranges, Date, Server, Connection, Keep-Alive, Upgrade, Trailer.
 * Do not compress the body yourself; the server gzips where <Mime> allows.
 * Keep the first line and the header lines ASCII (percent-escape a
 * non-ASCII Location); the body is sent unconverted.
 *
 * What every handler must assume, and how to do it right:
 *
 *   - Every text but the directories and the link is the client's: the
 *     path, header values, field names, file names and API values are
 *     client bytes, percent-decoded, and may hold "/", "..", CR, LF and any
 *     byte but NUL. Never build a file path from them; store under a name
 *     you make, show their names only escaped:
 *       char path[4096];
 *       snprintf(path, sizeof path, "%s/Uploads/XXXXXX", server_dir);
 *       int fd = mkstemp(path);  // new, unguessable, 0600; never the client's name
 *     and read a field file only as far as you need it (it may be 64 MiB).
 *   - A value copied into a header line must stay one line: the server
 *     drops a line with CR or LF rather than split the answer, so encode
 *     what you copy (percent-escape a Location, refuse what you cannot
 *     encode). Send "X-Content-Type-Options: nosniff" with every answer that
 *     carries client bytes, and give files you hand back as
 *     "Content-Disposition: attachment" unless they are your own pages.
 *   - The returned path is read and sent whatever it names: it must never be
 *     built from request data. Write each answer to a new file of your own:
 *       snprintf(path, sizeof path, "%s/Tmp/myhandler-XXXXXX", server_dir);
 *       int fd = mkstemp(path);  // O_EXCL, unguessable name, 0600
 *   - POSTs arrive from pages of any site, carrying the visitor's cookies,
 *     and the server authenticates nothing. Refuse forms of other sites:
 *       char own[512];  // origin, host: the values of "Origin" and "Host"
 *       snprintf(own, sizeof own, "http://%s", host);  // "https://" behind TLS
 *       if (*origin && strcmp(origin, own) != 0) return Forbidden(server_dir);
 *     and check who is asking before you act on their behalf.
 *   - The handler runs inside the site's process: a crash (a bad pointer,
 *     abort, exit) ends the site until it is restarted, and a call that
 *     never returns holds a request thread and its connection for good.
 *     Bound every wait. An exception that leaves the function is answered
 *     500 when it can unwind through every frame; catch it yourself:
 *       try { return Answer(...); } catch (...) { return NULL; }
 */
#ifndef ZELMOR_HANDLER_H_
#define ZELMOR_HANDLER_H_

#define ZELMOR_HEADER_SEPARATOR "\r\n\r\n"
#define ZELMOR_FIELD_SEPARATOR "|?|"
#define ZELMOR_API_SEPARATOR ";"

#ifdef __cplusplus
#define ZELMOR_HANDLER_EXTERN extern "C"
#else
#define ZELMOR_HANDLER_EXTERN
#endif

/* Marks a handler function for export from the library. */
#define ZELMOR_HANDLER ZELMOR_HANDLER_EXTERN __attribute__((visibility("default")))

/* A POST handler: answers one POST request.
 *   link           the library's file name as registered in <Link>
 *   server_dir     the server directory (holds DLL and Tmp)
 *   site_dir       the site's resource directory
 *   path           the request path, percent-decoded, without the query
 *                  (from here on every text is the client's; see above)
 *   client_ip      the client's IP address without port
 *   header_names   each request header name followed by CR LF CR LF, in
 *                  ascending order of the lower-cased name
 *   header_values  each value followed by CR LF CR LF, in the same order
 *                  (a header sent on several lines has its values joined by
 *                  CR LF)
 *   field_names    each form field name followed by "|?|"
 *   field_files    the full path of each field's data file followed by
 *                  "|?|", in the order of field_names
 * Returns the full path of the response file. */
typedef const char* (*zelmor_post_handler)(const char* link, const char* server_dir,
                                           const char* site_dir, const char* path,
                                           const char* client_ip, const char* header_names,
                                           const char* header_values, const char* field_names,
                                           const char* field_files);

/* An API handler: answers one GET request on its registered path.
 * The first seven texts are those of the POST handler;
 *   args           the values of the <Submit> query parameters, in <Submit>
 *                  order, each followed by ";" (a parameter missing from the
 *                  query gives an empty value; names are compared with
 *                  letter case)
 * Returns the full path of the response file. */
typedef const char* (*zelmor_api_handler)(const char* link, const char* server_dir,
                                          const char* site_dir, const char* path,
                                          const char* client_ip, const char* header_names,
                                          const char* header_values, const char* args);

#endif /* ZELMOR_HANDLER_H_ */
