// The server's first data files, written from an "init" document that describes a new
// installation.
//
// init_from_document validates the document, re-creates the server's home folder, creates the
// container folders of store "00" (primary first; only the first three containers are used) and
// writes into every one of them, at the hashed places of the container layout, the same files:
//   s/st/sto/store-catalog-00.dat       root "store_catalog": pack counter, store "00" with its
//                                       containers, size and creation time
//   a/au/aut/authent-database-00.adb    root "authent_database": "ledrins" (each vault with its
//                                       users), "users" (each user with the password code in
//                                       place of the password), "rights"
//   u/us/use/userstate-table-00.dat     root "userstate_table", empty
//   <i>/<ii>/<iii>/<ledrin_id>-00.ldv   root "ledrin_catalog" (only when the document has a vault
//                                       id of at least three characters and a key stamp)
// Every file is the document's compact form, compressed, then encrypted with the built-in key.
// The caller's document is never changed.
//
// Values copied into derived fields are cut to fixed byte counts at a character boundary: user id
// 16, user login name 16, display name 40, password 127, vault id 16, vault login name 16, client
// name 64.
//
// Failures: 10102 no document; 10104 a required field missing or empty; 10105 no vault, no user,
// or a program name that is not ASCII letters and digits; 10303 a container folder that exists
// already (message 10510, nothing touched); 10305 a folder or file that could not be created
// (messages 10508 / 10507, then the home folder and the container folders made by this call are
// removed again); 10102 from remove_directory_tree for a home folder outside the server folder.
#pragma once

class xml;

int init_from_document(xml* init);

// Deletes the folder with everything in it, depth first, never following a symbolic link (a link
// is removed as a link). The folder must lie strictly inside within (null: the machine's server
// folder <root>/var/lib/osmundel); anything else is refused with 10102 and nothing is deleted.
// A missing folder counts as deleted.
int remove_directory_tree(const char16_t* folder, const char16_t* within = nullptr);
