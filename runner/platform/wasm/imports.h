// The host's imports, declared in this one place. Nothing outside
// runner/platform/wasm/ calls them.
//
// Conventions: a handle (int32) names a value in the host's table; byte
// handles are copied in with handle_read and released with handle_drop.
// Functions that can fail return -1 and leave the message in last_error().
// Functions that start waiting work return an operation id; the host later
// calls tv_resume(op, ok, handle) with the outcome.
#pragma once

#include <cstdint>

#define TV_IMPORT(name) __attribute__((import_module("tavrine"), import_name(#name)))

extern "C" {
// handles and diagnostics
TV_IMPORT(handle_len) int32_t tv_handle_len(int32_t h);
TV_IMPORT(handle_read) void tv_handle_read(int32_t h, void* out, int32_t len);
TV_IMPORT(handle_drop) void tv_handle_drop(int32_t h);
TV_IMPORT(bytes_new) int32_t tv_bytes_new(const void* data, int32_t len);
TV_IMPORT(last_error) int32_t tv_last_error();
TV_IMPORT(log) void tv_log(int32_t level, const char* text, int32_t len);

// operations
TV_IMPORT(op_cancel) void tv_op_cancel(int32_t op);
TV_IMPORT(timer_start) int32_t tv_timer_start(double ms);

// answering events
TV_IMPORT(event_respond) int32_t tv_event_respond(int32_t event, const char* meta, int32_t metaLen, int32_t body);
TV_IMPORT(event_respond_bytes)
int32_t tv_event_respond_bytes(int32_t event, int32_t status, const char* headers, int32_t headersLen, const char* body,
                               int32_t bodyLen);
TV_IMPORT(event_respond_stream) int32_t tv_event_respond_stream(int32_t event, const char* meta, int32_t metaLen);
TV_IMPORT(event_respond_handle)
int32_t tv_event_respond_handle(int32_t event, int32_t response, const char* meta, int32_t metaLen);
TV_IMPORT(event_respond_websocket)
int32_t tv_event_respond_websocket(int32_t event, int32_t object, const char* meta, int32_t metaLen);
TV_IMPORT(event_watch_abort) void tv_event_watch_abort(int32_t event);
TV_IMPORT(event_finish) void tv_event_finish(int32_t event, int32_t ok, const char* text, int32_t len);
TV_IMPORT(wait_until) int32_t tv_wait_until(int32_t event);
TV_IMPORT(wait_until_end) void tv_wait_until_end(int32_t keepAlive);

// streams
TV_IMPORT(request_body) int32_t tv_request_body(int32_t event);
TV_IMPORT(stream_read) int32_t tv_stream_read(int32_t reader);
TV_IMPORT(stream_cancel) void tv_stream_cancel(int32_t reader);
TV_IMPORT(stream_write) int32_t tv_stream_write(int32_t writer, int32_t bytes);
TV_IMPORT(stream_close) void tv_stream_close(int32_t writer, int32_t abort);
TV_IMPORT(response_body) int32_t tv_response_body(int32_t response);
TV_IMPORT(response_drop) void tv_response_drop(int32_t response);

// outbound fetch (a fetcher binding when meta names one)
TV_IMPORT(fetch_start) int32_t tv_fetch_start(const char* meta, int32_t metaLen, int32_t body);

// Durable Object storage
TV_IMPORT(sql_exec) int32_t tv_sql_exec(int32_t object, const char* q, int32_t qLen, const char* p, int32_t pLen);
TV_IMPORT(sql_transaction) int32_t tv_sql_transaction(int32_t object, int32_t tx);
TV_IMPORT(kv_get) int32_t tv_kv_get(int32_t object, const char* k, int32_t kLen);
TV_IMPORT(kv_put) int32_t tv_kv_put(int32_t object, const char* k, int32_t kLen, const char* v, int32_t vLen);
TV_IMPORT(kv_delete) int32_t tv_kv_delete(int32_t object, const char* k, int32_t kLen);
TV_IMPORT(kv_list) int32_t tv_kv_list(int32_t object, const char* o, int32_t oLen);
TV_IMPORT(storage_delete_all) int32_t tv_storage_delete_all(int32_t object);
TV_IMPORT(alarm_set) int32_t tv_alarm_set(int32_t object, double ms);
TV_IMPORT(alarm_get) int32_t tv_alarm_get(int32_t object);
TV_IMPORT(alarm_delete) int32_t tv_alarm_delete(int32_t object);

// hibernatable WebSockets
TV_IMPORT(ws_list) int32_t tv_ws_list(int32_t object, const char* tag, int32_t tagLen);
TV_IMPORT(ws_tags) int32_t tv_ws_tags(int32_t object, int32_t socket);
TV_IMPORT(ws_send) int32_t tv_ws_send(int32_t socket, const char* data, int32_t len, int32_t binary);
TV_IMPORT(ws_close) int32_t tv_ws_close(int32_t socket, int32_t code, const char* reason, int32_t len);
TV_IMPORT(ws_attachment_get) int32_t tv_ws_attachment_get(int32_t socket);
TV_IMPORT(ws_attachment_set) int32_t tv_ws_attachment_set(int32_t socket, const char* json, int32_t len);
TV_IMPORT(ws_set_auto_response)
int32_t tv_ws_set_auto_response(int32_t object, const char* q, int32_t qLen, const char* a, int32_t aLen);

// other objects by name
TV_IMPORT(do_call)
int32_t tv_do_call(const char* b, int32_t bLen, const char* n, int32_t nLen, const char* m, int32_t mLen, int32_t args);
TV_IMPORT(do_fetch)
int32_t tv_do_fetch(const char* b, int32_t bLen, const char* n, int32_t nLen, const char* meta, int32_t metaLen,
                    int32_t body);

// R2
TV_IMPORT(r2_put)
int32_t tv_r2_put(const char* b, int32_t bLen, const char* k, int32_t kLen, int32_t body, const char* o, int32_t oLen);
TV_IMPORT(r2_get) int32_t tv_r2_get(const char* b, int32_t bLen, const char* k, int32_t kLen);
TV_IMPORT(r2_delete) int32_t tv_r2_delete(const char* b, int32_t bLen, const char* keys, int32_t keysLen);
TV_IMPORT(r2_list) int32_t tv_r2_list(const char* b, int32_t bLen, const char* o, int32_t oLen);

// Workers AI and the rate limiter (a failed run or gateway run answers its
// error as JSON: name, message, billing, model)
TV_IMPORT(ai_run)
int32_t tv_ai_run(const char* b, int32_t bLen, const char* m, int32_t mLen, const char* i, int32_t iLen, const char* o,
                  int32_t oLen);
TV_IMPORT(ai_gateway_run)
int32_t tv_ai_gateway_run(const char* b, int32_t bLen, const char* g, int32_t gLen, const char* r, int32_t rLen);
TV_IMPORT(ai_gateway_patch_log)
int32_t tv_ai_gateway_patch_log(const char* b, int32_t bLen, const char* g, int32_t gLen, const char* l, int32_t lLen,
                                const char* d, int32_t dLen);
TV_IMPORT(rate_limit) int32_t tv_rate_limit(const char* b, int32_t bLen, const char* k, int32_t kLen);

// Browser Rendering quick actions and AI Search
TV_IMPORT(browser_quick_action)
int32_t tv_browser_quick_action(const char* b, int32_t bLen, const char* a, int32_t aLen, const char* o, int32_t oLen);
TV_IMPORT(ai_search) int32_t tv_ai_search(const char* b, int32_t bLen, const char* r, int32_t rLen);
}

#undef TV_IMPORT
