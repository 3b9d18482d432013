/*
 * Keeps keychain items in the desktop's Secret Service, using libsecret's blocking calls. Each
 * operation locks one process-wide mutex, connects, then either searches for the matching items
 * or, for a new item, opens the default collection, and works on what it got. Libsecret's failures
 * are turned into keychain status codes in one place, which also drops the cached connection when
 * the service has gone. Small holders release the GLib objects on every return path. The
 * process-wide keyring slot at the end has a mutex of its own and is filled on first use.
 */
#include "app/Keychain/TVOSecretServiceKeyring.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

namespace {

// Every attribute either kind of item may carry; libsecret refuses names a schema lacks.
const SecretSchema kGenericSchema = {TVOSecretServiceKeyring::kGenericSchema,
                                     SECRET_SCHEMA_NONE,
                                     {
                                         {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"generic", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"comment", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"accessibility", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"synchronizable", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     },
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};

// Internet items carry server, port, protocol and authenticationType where generic ones carry
// service; the other attributes are the same. An attribute shared by both kinds therefore has to
// be added to both tables, before the nullptr entry that ends each list.
const SecretSchema kInternetSchema = {TVOSecretServiceKeyring::kInternetSchema,
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"port", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"authenticationType", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"generic", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"comment", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"accessibility", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"synchronizable", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};

// Libsecret records an item's schema name under this attribute. itemFrom() drops it, so callers
// see only the attributes they deal in, and libsecret supplies it again from the schema passed
// with a write.
constexpr char kSchemaAttribute[] = "xdg:schema";

using Status = TVOKeyring::Status;

// The schema also narrows searches: with SECRET_SCHEMA_NONE libsecret matches the schema name too,
// so a generic search does not return internet items with the same account.
const SecretSchema* schemaFor(TVOKeyring::ItemClass itemClass) {
    return itemClass == TVOKeyring::ItemClass::GenericPassword ? &kGenericSchema : &kInternetSchema;
}

// Frees the error of a failed call on scope exit. GLib wants the pointer to be null when a call
// starts, so a holder can serve several calls only if the first failure ends its use, as in
// update().
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
};

// Owns one reference to a GObject. Copying is deleted because two holders would release the same
// reference. Functions that fill `object` directly overwrite it without releasing, so they must be
// given an empty holder.
template <typename T>
struct GObjectPtr {
    T* object = nullptr;
    explicit GObjectPtr(T* o = nullptr) : object(o) {}
    ~GObjectPtr() {
        if (object) g_object_unref(object);
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    T* get() const { return object; }
    explicit operator bool() const { return object != nullptr; }
};

// Owns the list and a reference to each item in it. The raw pointers that findItems() puts in
// `unlocked` are borrowed from here, so the list has to outlive their use. A null list is GLib's
// empty list and frees as such.
struct ItemList {
    GList* list = nullptr;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
};

// The table owns copies of its strings and frees them with g_free, hence the g_strdup for both
// names and values. The copies stop at the first NUL byte, so attributes can carry text but not
// raw bytes.
struct HashTable {
    GHashTable* table;
    HashTable() : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {}
    explicit HashTable(const TVOKeyring::Attributes& attributes) : HashTable() {
        for (const auto& [name, value] : attributes)
            g_hash_table_insert(table, g_strdup(name.c_str()), g_strdup(value.c_str()));
    }
    ~HashTable() { g_hash_table_unref(table); }
};

// Tells a missing or vanished daemon from other failures by the D-Bus error code. A call that got
// no reply counts as gone as well. `error` is dereferenced unchecked, so it must not be null.
bool serviceIsGone(const GError* error) {
    return error->domain == G_DBUS_ERROR &&
           (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
            error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || error->code == G_DBUS_ERROR_NO_REPLY ||
            error->code == G_DBUS_ERROR_DISCONNECTED || error->code == G_DBUS_ERROR_SPAWN_FAILED ||
            error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND);
}

// Accepts a null error and then reports an internal error. Callers hold keyringMutex(), which also
// covers the disconnect, since that changes libsecret's shared service object.
Status statusFromError(const GError* error, const char* what) {
    std::string message = std::string(what) + ": " + (error ? error->message : "unknown error");
    if (error && serviceIsGone(error)) {
        // A later call connects afresh (the daemon may come back).
        secret_service_disconnect();
        return {kTVOKeyringNotAvailable, "No Secret Service is available (" + message + ")"};
    }
    if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return {kTVOKeyringInteractionNotAllowed, "The keyring is locked (" + message + ")"};
    if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT)
        return {kTVOKeyringItemNotFound, message};
    return {kTVOKeyringInternalError, message};
}

Status lockedStatus() {
    return {kTVOKeyringInteractionNotAllowed, "The keyring is locked"};
}

// The one lock around libsecret: its shared service object is not meant for racing calls.
std::mutex& keyringMutex() {
    // Allocated once and never deleted, so the mutex can still be locked by code that runs during
    // static destruction. It is not recursive: a keyring operation must not call another one while
    // it holds the lock.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

// Every failure to connect becomes kTVOKeyringNotAvailable, whichever code statusFromError()
// chose. An internal error (-26276), for example, leaves here as -25291.
Status connect(GObjectPtr<SecretService>& service) {
    GErrorHolder error;
    service.object = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, error.out());
    if (!service) {
        Status status = statusFromError(error.error, "cannot reach the Secret Service");
        status.code = kTVOKeyringNotAvailable;
        // rfind with position 0 tests only the start of the text. statusFromError() has already
        // added this prefix when the service is gone, and the test keeps it from appearing twice.
        if (status.message.rfind("No Secret Service", 0) != 0)
            status.message = "No Secret Service is available (" + status.message + ")";
        return status;
    }
    return Status::success();
}

// The default collection (nullptr without one), or the failure to ask.
Status defaultCollection(SecretService* service, GObjectPtr<SecretCollection>& collection) {
    GErrorHolder error;
    // A null collection without an error means that no default is set, so success is judged by the
    // error and not by the pointer. Callers must test the pointer themselves: add() reports
    // kTVOKeyringNoDefaultKeychain, while nothingFound() goes on to "not found".
    collection.object = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out());
    if (error.error) return statusFromError(error.error, "cannot open the default keyring");
    return Status::success();
}

// A search that found nothing: "not found" only when the default collection is readable.
Status nothingFound(SecretService* service) {
    GObjectPtr<SecretCollection> collection;
    Status status = defaultCollection(service, collection);
    if (!status.ok()) return status;
    if (collection && secret_collection_get_locked(collection.get())) return lockedStatus();
    return {kTVOKeyringItemNotFound, "The item could not be found in the keyring"};
}

// The unlocked matching items; locked ones make the search fail rather than vanish.
Status findItems(SecretService* service, TVOKeyring::ItemClass itemClass,
                 const TVOKeyring::Attributes& match, bool withSecrets, ItemList& found,
                 std::vector<SecretItem*>& unlocked) {
    HashTable attributes(match);
    GErrorHolder error;
    // All matches are requested even if the caller wants one, because update() and remove() act on
    // each unlocked match. The unlock flag is left out, so locked items come back locked instead
    // of raising a password prompt.
    const int flags = SECRET_SEARCH_ALL | (withSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    found.list =
        secret_service_search_sync(service, schemaFor(itemClass), attributes.table,
                                   static_cast<SecretSearchFlags>(flags), nullptr, error.out());
    // A null list is also the answer when nothing matches, so only the error shows that the search
    // failed.
    if (error.error) return statusFromError(error.error, "cannot search the keyring");
    bool sawLocked = false;
    for (GList* node = found.list; node; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item))
            sawLocked = true;
        else
            unlocked.push_back(item);
    }
    // Locked matches decide the result only when no match is unlocked. With two unlocked and one
    // locked, the two are handed on with success; with just the locked one, the result is
    // kTVOKeyringInteractionNotAllowed.
    if (unlocked.empty()) return sawLocked ? lockedStatus() : nothingFound(service);
    return Status::success();
}

TVOKeyring::Item itemFrom(SecretItem* item, bool withSecret) {
    TVOKeyring::Item result;
    GHashTable* attributes = secret_item_get_attributes(item);
    GHashTableIter iterator;
    gpointer name = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iterator, attributes);
    while (g_hash_table_iter_next(&iterator, &name, &value)) {
        if (std::string(static_cast<const char*>(name)) == kSchemaAttribute) continue;
        result.attributes.emplace(static_cast<const char*>(name), static_cast<const char*>(value));
    }
    g_hash_table_unref(attributes);
    if (gchar* label = secret_item_get_label(item)) {
        result.label = label;
        g_free(label);
    }
    if (withSecret) {
        // The secret can be null even when asked for; it then stays unset and search() turns that
        // into an error.
        if (SecretValue* secret = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(secret, &length);
            // Copied by length, so NUL bytes inside a secret survive, and copied before the unref
            // below gives up the memory that `bytes` points into.
            result.secret = platform::Data(bytes, bytes + length);
            secret_value_unref(secret);
        }
    }
    return result;
}

// Wraps the bytes for libsecret, which takes its own copy. The explicit length keeps embedded NUL
// bytes, and the content type is "text/plain" whatever the bytes hold.
struct SecretValueHolder {
    SecretValue* value;
    explicit SecretValueHolder(const platform::Data& data)
        : value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                 static_cast<gssize>(data.size()), "text/plain")) {}
    ~SecretValueHolder() { secret_value_unref(value); }
};

}  // namespace

Status TVOSecretServiceKeyring::search(ItemClass itemClass, const Attributes& match, bool all,
                                       bool withSecrets, std::vector<Item>& items) {
    std::lock_guard lock(keyringMutex());
    GObjectPtr<SecretService> service;
    if (Status status = connect(service); !status.ok()) return status;
    ItemList found;
    std::vector<SecretItem*> unlocked;
    if (Status status = findItems(service.get(), itemClass, match, withSecrets, found, unlocked);
        !status.ok())
        return status;
    // Results are appended to `items`, which is not cleared first. An error return can leave
    // entries behind, including the one without its secret, so the contents count only on success.
    for (SecretItem* item : unlocked) {
        items.push_back(itemFrom(item, withSecrets));
        if (withSecrets && !items.back().secret)
            return {kTVOKeyringInternalError, "The keyring answered without the secret"};
        if (!all) break;
    }
    return Status::success();
}

Status TVOSecretServiceKeyring::add(ItemClass itemClass, const Attributes& attributes,
                                    const std::string& label, const platform::Data& secret) {
    std::lock_guard lock(keyringMutex());
    GObjectPtr<SecretService> service;
    if (Status status = connect(service); !status.ok()) return status;
    GObjectPtr<SecretCollection> collection;
    if (Status status = defaultCollection(service.get(), collection); !status.ok()) return status;
    if (!collection)
        return {kTVOKeyringNoDefaultKeychain, "The Secret Service has no default keyring"};
    // Writing into a locked collection would wait for a password prompt.
    if (secret_collection_get_locked(collection.get())) return lockedStatus();
    HashTable table(attributes);
    SecretValueHolder value(secret);
    GErrorHolder error;
    GObjectPtr<SecretItem> item(
        secret_item_create_sync(collection.get(), schemaFor(itemClass), table.table, label.c_str(),
                                value.value, SECRET_ITEM_CREATE_NONE, nullptr, error.out()));
    if (!item) return statusFromError(error.error, "cannot add the item");
    return Status::success();
}

Status TVOSecretServiceKeyring::update(ItemClass itemClass, const Attributes& match,
                                       const Attributes& changes,
                                       const std::optional<std::string>& label,
                                       const std::optional<platform::Data>& secret) {
    std::lock_guard lock(keyringMutex());
    GObjectPtr<SecretService> service;
    if (Status status = connect(service); !status.ok()) return status;
    ItemList found;
    std::vector<SecretItem*> unlocked;
    if (Status status = findItems(service.get(), itemClass, match, false, found, unlocked);
        !status.ok())
        return status;
    // Stops at the first failure and undoes nothing. If the second of three items fails on its
    // label, the first is fully changed, the second has its new secret and attributes, and the
    // third is untouched.
    for (SecretItem* item : unlocked) {
        GErrorHolder error;
        // The secret first: it is what the caller cares about most.
        if (secret) {
            SecretValueHolder value(*secret);
            if (!secret_item_set_secret_sync(item, value.value, nullptr, error.out()))
                return statusFromError(error.error, "cannot change the secret");
        }
        if (!changes.empty()) {
            // Libsecret replaces the whole attribute set, so the current attributes are read back
            // and the changes laid over them. An item with service "a" and account "b" given the
            // change comment "c" ends up with all three; passing only `changes` would lose the
            // first two.
            Attributes merged = itemFrom(item, false).attributes;
            for (const auto& [name, value] : changes) merged[name] = value;
            HashTable table(merged);
            if (!secret_item_set_attributes_sync(item, schemaFor(itemClass), table.table, nullptr,
                                                 error.out()))
                return statusFromError(error.error, "cannot change the attributes");
        }
        // No label keeps the current one, whereas an empty string is written as an empty label.
        if (label && !secret_item_set_label_sync(item, label->c_str(), nullptr, error.out()))
            return statusFromError(error.error, "cannot change the label");
    }
    return Status::success();
}

Status TVOSecretServiceKeyring::remove(ItemClass itemClass, const Attributes& match) {
    std::lock_guard lock(keyringMutex());
    GObjectPtr<SecretService> service;
    if (Status status = connect(service); !status.ok()) return status;
    ItemList found;
    std::vector<SecretItem*> unlocked;
    if (Status status = findItems(service.get(), itemClass, match, false, found, unlocked);
        !status.ok())
        return status;
    // Deletions made before a failure stand, so an error here can mean that some of the matches
    // are already gone.
    for (SecretItem* item : unlocked) {
        GErrorHolder error;
        if (!secret_item_delete_sync(item, nullptr, error.out()))
            return statusFromError(error.error, "cannot delete the item");
    }
    return Status::success();
}

namespace {

// Guards only the slot below. Being separate from keyringMutex(), it lets shared() and setShared()
// run while a slow keyring call is in progress.
std::mutex sharedMutex;
std::shared_ptr<TVOKeyring>& sharedSlot() {
    static auto* slot = new std::shared_ptr<TVOKeyring>;
    return *slot;
}

}  // namespace

// The pointer is copied while the lock is held, so a caller keeps its keyring alive even if
// setShared() replaces it straight afterwards. Creating the object does not contact the service;
// the first operation does.
std::shared_ptr<TVOKeyring> TVOKeyring::shared() {
    std::lock_guard lock(sharedMutex);
    if (!sharedSlot()) sharedSlot() = std::make_shared<TVOSecretServiceKeyring>();
    return sharedSlot();
}

// A null pointer empties the slot, and the next shared() makes a new Secret Service keyring. If
// the slot held the last reference, the old keyring is destroyed under the lock, so its destructor
// must not call shared() or setShared().
void TVOKeyring::setShared(std::shared_ptr<TVOKeyring> keyring) {
    std::lock_guard lock(sharedMutex);
    sharedSlot() = std::move(keyring);
}
